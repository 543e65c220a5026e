// The batch window: the PDFs for the next batch, its output folder and languages, and the state of
// the service's current or last batch, file by file.

import { useLayoutEffect, useRef } from 'preact/hooks';
import type { BatchItem, BatchStatus } from '../../bridge/records';
import { openWindow } from '../../state/actions';
import { conversionFailureSentence, runtimeFailureSentence } from '../../state/failure_text';
import { useStore } from '../../state/use_store';
import type { ViewProps } from '../common/context';
import { ErrorBox } from '../common/ErrorBox';
import { ProgressLine } from '../common/ProgressLine';
import { LanguageSelect } from '../common/LanguageSelect';
import { OpenButtons } from '../common/OpenButtons';
import * as act from './batch_actions';

export { batchSubLine } from './batch_actions';

function ItemRow({
  item,
  saidAbove,
  onOpen,
}: {
  item: BatchItem;
  // The batch's own failure, said once above the list: a row with that error does not repeat it.
  saidAbove: string;
  onOpen: (method: 'OpenOutputFolder' | 'OpenMarkdown', path: string) => void;
}) {
  const badge = act.itemBadge(item.status);
  const failed = item.status === 'error';
  // A failed file wrote nothing: its row names the PDF, not the folder it would have written.
  const where = failed ? item.pdf : item.markdown || item.outputDir || item.pdf;
  const error = failed && item.error === saidAbove ? '' : item.error;
  return (
    <li class={`row item-row tint-${badge.tint}`}>
      <div class="row-main">
        <div class="row-name" title={item.pdf}>
          {item.name || item.pdf}
        </div>
        <div class="row-sub" title={where}>
          {where}
        </div>
        {error && failed ? <p class="row-sentence">{conversionFailureSentence(error)}</p> : null}
        {error ? <div class="row-error">{error}</div> : null}
        {act.canOpen(item) ? (
          <OpenButtons class="row-actions" outputDir={item.outputDir} markdown={item.markdown} onOpen={onOpen} />
        ) : null}
      </div>
      <span class={`status-badge tint-${badge.tint}`}>{badge.text}</span>
    </li>
  );
}

function PendingRow({ path, disabled, onRemove }: { path: string; disabled: boolean; onRemove: () => void }) {
  return (
    <li class="row pending-row">
      <div class="row-main">
        <div class="row-name" title={path}>
          {act.fileName(path)}
        </div>
        <div class="row-sub">{path}</div>
      </div>
      <span class="status-badge tint-pending">待转换</span>
      <button type="button" class="remove" title="移除" aria-label="移除" disabled={disabled} onClick={onRemove}>
        ×
      </button>
    </li>
  );
}

function ListBody({
  batch,
  inView,
  pending,
  onRemove,
  onOpen,
}: {
  batch: BatchStatus;
  inView: boolean;
  pending: string[];
  onRemove: (i: number) => void;
  onOpen: (method: 'OpenOutputFolder' | 'OpenMarkdown', path: string) => void;
}) {
  if (inView) {
    const saidAbove = act.runtimeFailure(batch);
    return (
      <ul class="rows">
        {batch.items.map((item, i) => (
          <ItemRow key={i} item={item} saidAbove={saidAbove} onOpen={onOpen} />
        ))}
      </ul>
    );
  }
  if (pending.length) {
    return (
      <ul class="rows">
        {pending.map((path, i) => (
          <PendingRow key={`${i}:${path}`} path={path} disabled={batch.running} onRemove={() => onRemove(i)} />
        ))}
      </ul>
    );
  }
  return <div class="list-placeholder">点击「添加 PDF」选择要转换的文件</div>;
}

export function BatchView({ store, bridge }: ViewProps) {
  const s = useStore(store);
  const { batch, pendingList, batchOutputRoot } = s;
  const running = batch.running;
  const cancelling = batch.canceled || s.cancelRequested;
  const percent = act.progressPercent(batch);
  const inView = act.batchInView(s);
  const ending = act.batchEnding(batch);
  const runtimeError = act.runtimeFailure(batch);
  const list = useRef<HTMLDivElement>(null);

  // Keep the file being converted in sight as the batch moves on.
  useLayoutEffect(() => {
    const row = list.current?.querySelector('.item-row.tint-running');
    row?.scrollIntoView({ block: 'nearest' });
  }, [batch.current]);

  return (
    <div class="sheet batch-sheet">
      <header class="batch-header">
        <div>
          <h1 class="sheet-title">批量 PDF 转 Markdown</h1>
          <p class="sheet-sub">{act.batchSubLine(batch, inView)}</p>
        </div>
        <div class="header-buttons">
          {running ? (
            <button type="button" class="btn secondary danger" disabled={cancelling} onClick={() => void act.cancelBatch(store, bridge)}>
              {cancelling ? '正在中断...' : '中断任务'}
            </button>
          ) : (
            <button type="button" class="btn primary" disabled={pendingList.length === 0} onClick={() => void act.startBatch(store, bridge)}>
              开始批量转换
            </button>
          )}
          <button type="button" class="btn secondary" onClick={() => openWindow(bridge, 'OpenLogWindow')}>
            命令日志
          </button>
        </div>
      </header>

      {s.interruptedBatch && !running ? (
        <div class="resume-offer" data-testid="resume-offer">
          <span>{`上次的批量任务没有完成，还剩 ${s.interruptedBatch.pdfs.length} 个文件`}</span>
          <span class="field-controls">
            <button type="button" class="btn primary" onClick={() => void act.resumeInterrupted(store, bridge)}>
              继续转换
            </button>
            <button type="button" class="btn secondary" onClick={() => void act.discardInterrupted(store, bridge)}>
              放弃
            </button>
          </span>
        </div>
      ) : null}

      <div class="batch-fields">
        <div class="field field-files">
          <span class="field-label">{`PDF 文件（${pendingList.length} 个）`}</span>
          <span class="field-controls">
            <button type="button" class="btn" disabled={running} onClick={() => void act.addPDFs(store, bridge)}>
              添加 PDF
            </button>
            <button type="button" class="btn secondary" disabled={running || (pendingList.length === 0 && !inView)} onClick={() => act.clearPending(store)}>
              清空列表
            </button>
          </span>
        </div>
        <div class="field field-out">
          <label class="field-label" for="batch-output">
            输出目录
          </label>
          <span class="field-controls">
            <input
              id="batch-output"
              type="text"
              value={batchOutputRoot}
              placeholder="留空则各自输出到原 PDF 所在目录"
              disabled={running}
              onInput={(e) => store.set({ batchOutputRoot: (e.currentTarget as HTMLInputElement).value })}
            />
            <button type="button" class="btn" disabled={running} onClick={() => void act.pickBatchOutput(store, bridge)}>
              选择
            </button>
            <button
              type="button"
              class="btn secondary"
              disabled={running || batchOutputRoot === ''}
              onClick={() => store.set({ batchOutputRoot: '' })}
            >
              清空
            </button>
          </span>
        </div>
        <div class="field field-lang">
          <label class="field-label" for="batch-languages">
            语言
          </label>
          <LanguageSelect id="batch-languages" value={s.batchLanguages} disabled={running} onChange={(batchLanguages) => store.set({ batchLanguages })} />
        </div>
        <label class="field field-skip check">
          <input
            type="checkbox"
            checked={s.skipConverted}
            disabled={running}
            onChange={(e) => store.set({ skipConverted: (e.currentTarget as HTMLInputElement).checked })}
          />
          <span>跳过已转换的文件</span>
        </label>
      </div>

      {inView ? (
        <div class="batch-progress" data-testid="batch-progress">
          <div
            class={ending ? `bar ended-${ending}` : 'bar'}
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(percent)}
          >
            <div class="bar-fill" style={{ width: `${percent}%` }} />
          </div>
          {runtimeError ? (
            <div class="error-wrap batch-failure" role="alert" data-testid="batch-failure">
              <p class="error-sentence">{runtimeFailureSentence(runtimeError)}</p>
              <div class="error-box">{batch.message}</div>
            </div>
          ) : (
            <div class="batch-message">{batch.message || '—'}</div>
          )}
          <ProgressLine progress={s.batchProgress} testId="batch-pages" />
        </div>
      ) : null}

      <div class="list-box">
        <div class="list-head">
          <span>待处理 / 已完成</span>
          <span>状态</span>
        </div>
        <div class="list-body" ref={list}>
          <ListBody
            batch={batch}
            inView={inView}
            pending={pendingList}
            onRemove={(i) => act.removePending(store, i)}
            onOpen={(method, path) => void act.openResult(store, bridge, method, path)}
          />
        </div>
      </div>

      <ErrorBox text={s.errorText} dismissed={s.dismissedError} onDismiss={(dismissedError) => store.set({ dismissedError })} />
    </div>
  );
}
