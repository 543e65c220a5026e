import { useLayoutEffect, useRef } from 'preact/hooks';
import { clearLogs } from '../../state/actions';
import type { LogBook } from '../../state/log_book';
import { useLogs } from '../../state/use_store';
import type { ViewProps } from '../common/context';

export function logPaneText(logs: LogBook): string {
  return logs.size ? logs.text() : '暂无命令输出';
}

export function LogView({ store, bridge }: ViewProps) {
  const logs = useLogs(store);
  const pane = useRef<HTMLPreElement>(null);

  // The newest line stays in sight; a user who scrolled up is brought back by the next entry.
  useLayoutEffect(() => {
    const el = pane.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [logs.version]);

  return (
    <div class="sheet log-sheet">
      <header class="log-header">
        <div>
          <h1 class="sheet-title">命令日志</h1>
          <p class="sheet-sub">安装、启动、转换时的命令和输出会显示在这里</p>
        </div>
        <button type="button" class="btn secondary" disabled={logs.size === 0} onClick={() => void clearLogs(store, bridge)}>
          清空
        </button>
      </header>
      <pre class="log-pane" ref={pane} data-testid="log-pane">
        {logPaneText(logs)}
      </pre>
    </div>
  );
}
