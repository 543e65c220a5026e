import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Store } from '../../state/store';
import { useLogs, useStore } from '../../state/use_store';
import { ProgressLine } from '../common/ProgressLine';
import { ModelProgressBar } from './ModelProgressBar';
import { modalTitle } from './status_text';
import type { BusyKind } from '../../state/store';

const MODAL_LINES = 12;

// Over the whole page while a long action runs: what it does, and the newest lines of the log.
export function ProgressModal({
  store,
  busyKind,
  message,
  onOpenLog,
}: {
  store: Store;
  busyKind: BusyKind;
  message: string;
  onOpenLog: () => void;
}) {
  const logs = useLogs(store);
  const { singleProgress, modelProgress } = useStore(store);
  const pane = useRef<HTMLPreElement>(null);
  // Only this work's lines: what came before the modal opened is earlier work.
  const [mark] = useState(() => logs.appended);
  const lines = logs.textSince(mark, MODAL_LINES);

  useLayoutEffect(() => {
    const el = pane.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [logs.version]);

  return (
    <div class="modal-backdrop" role="dialog" aria-modal="true" aria-labelledby="progress-title">
      <div class="modal">
        <div class="modal-head">
          <span class="spinner" aria-hidden="true" />
          <div>
            <h2 id="progress-title" class="modal-title">
              {modalTitle(busyKind)}
            </h2>
            <p class="modal-message">{message || '请稍候...'}</p>
            {busyKind === 'pdf' ? <ProgressLine progress={singleProgress} testId="pdf-progress" /> : null}
          </div>
        </div>
        {modelProgress ? <ModelProgressBar progress={modelProgress} /> : null}
        <pre class="log-pane modal-log" ref={pane} data-testid="modal-log">
          {lines || '等待输出...'}
        </pre>
        <div class="modal-foot">
          <button type="button" class="btn secondary" onClick={onOpenLog}>
            打开完整日志窗口
          </button>
        </div>
      </div>
    </div>
  );
}
