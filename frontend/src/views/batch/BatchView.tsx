// The batch window's frame: its header with the state of the service's last batch, the log
// button and the error box. The file list and its controls join with the batch operations.

import { openWindow } from '../../state/actions';
import type { BatchStatus } from '../../bridge/records';
import { useStore } from '../../state/use_store';
import type { ViewProps } from '../common/context';
import { ErrorBox } from '../common/ErrorBox';

export function batchSubLine(b: BatchStatus): string {
  if (b.running) return `正在处理第 ${b.current + 1} / ${b.total} 个`;
  if (b.total !== 0) return `上次任务：成功 ${b.done} / 失败 ${b.failed} / 跳过 ${b.skipped}`;
  return '选择多个 PDF，一次性导出 Markdown';
}

export function BatchView({ store, bridge }: ViewProps) {
  const s = useStore(store);
  return (
    <div class="sheet batch-sheet">
      <header class="batch-header">
        <div>
          <h1 class="sheet-title">批量 PDF 转 Markdown</h1>
          <p class="sheet-sub">{batchSubLine(s.batch)}</p>
        </div>
        <div class="header-buttons">
          <button type="button" class="btn secondary" onClick={() => openWindow(bridge, 'OpenLogWindow')}>
            命令日志
          </button>
        </div>
      </header>
      <ErrorBox text={s.errorText} />
    </div>
  );
}
