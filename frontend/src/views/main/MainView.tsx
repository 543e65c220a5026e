// The main window's frame: header with the status strip, the window buttons, the task notice, the
// error box and the runtime path. The working panels join as their service operations land.

import { openWindow } from '../../state/actions';
import { useStore } from '../../state/use_store';
import type { ViewProps } from '../common/context';
import { ErrorBox } from '../common/ErrorBox';
import { serviceStateText } from './status_text';

function Badge({ ok, children }: { ok: boolean; children: string }) {
  return <span class={`badge ${ok ? 'ok' : 'warn'}`}>{children}</span>;
}

function noticeStyle(status: string): string {
  if (status === 'error') return 'error';
  if (status === 'running') return 'running';
  return 'ready';
}

export function MainView({ store, bridge }: ViewProps) {
  const s = useStore(store);
  const { status, task } = s;
  return (
    <div class="main-page">
      <header class="area main-header">
        <div>
          <h1>Vellumo 助手</h1>
          <p class="meta">
            {`v${status.appVersion || '0.1.0'} · Python ${status.pythonVersion} · 快捷键 ${status.hotkey}`}
          </p>
        </div>
        <div class="status-strip">
          <Badge ok={status.pythonReady}>Python</Badge>
          <Badge ok={status.pipReady}>pip</Badge>
          <Badge ok={status.pix2textReady}>Pix2Text</Badge>
          <Badge ok={status.pix2textStatus === 'Running'}>{serviceStateText(status)}</Badge>
        </div>
      </header>
      <nav class="area actions">
        <button type="button" class="btn secondary" onClick={() => openWindow(bridge, 'OpenBatchWindow')}>
          批量转换
        </button>
        <button type="button" class="btn secondary" onClick={() => openWindow(bridge, 'OpenLogWindow')}>
          命令日志
        </button>
      </nav>
      <div class={`area notice ${noticeStyle(task.status)}`}>
        <span class="notice-kind">{task.kind}</span>
        <span class="notice-message">{task.message}</span>
      </div>
      <ErrorBox text={s.errorText} class="area" />
      <div class="area workspace" />
      <footer class="area runtime-path">
        <span class="label">运行环境</span>
        <span class="path">{status.runtimeRoot || status.pythonPath}</span>
      </footer>
    </div>
  );
}
