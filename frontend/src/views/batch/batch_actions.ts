// The batch view's actions. None goes through the busy wrapper: the service's batch state is the
// only lock, and it arrives by answer or by "batch:update".

import type { BatchItem, BatchStatus } from '../../bridge/records';
import type { Bridge } from '../../bridge/types';
import { batchEventCount, mergePending, takeBatch, withPending } from '../../state/actions';
import { errorText } from '../../state/format';
import type { PageState, Store } from '../../state/store';

export { mergePending, openResult } from '../../state/actions';

export function progressPercent(b: Pick<BatchStatus, 'total' | 'done' | 'failed' | 'skipped'>): number {
  if (b.total === 0) return 0;
  return Math.min(100, ((b.done + b.failed + b.skipped) / b.total) * 100);
}

export function fileName(path: string): string {
  return path.replace(/^.*[/\\]/, '');
}

// `inView`: whether the window still shows the batch (batchInView); a cleared one is not summed up.
export function batchSubLine(b: BatchStatus, inView = true): string {
  if (b.running) return `正在处理第 ${b.current + 1} / ${b.total} 个`;
  if (b.total !== 0 && inView) return `上次任务：成功 ${b.done} / 失败 ${b.failed} / 跳过 ${b.skipped}`;
  return '选择多个 PDF，一次性导出 Markdown';
}

const STATUS_LABELS: Record<string, string> = {
  pending: '等待中',
  running: '转换中',
  done: '完成',
  error: '失败',
  canceled: '已中断',
  skipped: '已跳过',
};

// The badge text and the tint class of an item; an unknown status shows itself, tinted as pending.
export function itemBadge(status: BatchItem['status']): { text: string; tint: string } {
  const known = Object.prototype.hasOwnProperty.call(STATUS_LABELS, status);
  return known ? { text: STATUS_LABELS[status], tint: status } : { text: status, tint: 'pending' };
}

// Whether the list box shows the batch's items (else the pending list or the placeholder).
export function showsBatch(b: BatchStatus): boolean {
  return b.running || b.total !== 0;
}

// Whether the window shows the batch (its rows, bar, message and summary): a running one always, a
// finished one until it is cleared or the list for the next one is edited.
export function batchInView(s: Pick<PageState, 'batch' | 'batchSetAside' | 'pendingList'>): boolean {
  const b = s.batch;
  return b.running || (showsBatch(b) && !s.batchSetAside && !pendingEditedSince(b, s.pendingList));
}

// How a finished batch ended, for the colour of its bar; '' while it runs or before any.
export type BatchEnding = '' | 'done' | 'partial' | 'failed' | 'canceled';

export function batchEnding(b: BatchStatus): BatchEnding {
  if (b.running || b.total === 0) return '';
  if (b.canceled) return 'canceled';
  if (b.failed === 0) return 'done';
  return b.done + b.skipped > 0 ? 'partial' : 'failed';
}

// The core's message for a batch whose runtime could not be made ready.
export const RUNTIME_FAILED_PREFIX = '运行环境准备失败: ';

// The runtime's error when the batch never got to its files, else ''.
export function runtimeFailure(b: BatchStatus): string {
  if (b.running || !b.message.startsWith(RUNTIME_FAILED_PREFIX)) return '';
  return b.message.slice(RUNTIME_FAILED_PREFIX.length);
}

// Whether the pending list holds something other than what the batch was started with: the list
// stays as it was after a start, so only an edit (add, remove, drop) makes it differ.
export function pendingEditedSince(b: BatchStatus, pending: string[]): boolean {
  if (pending.length === 0) return false;
  if (pending.length !== b.items.length) return true;
  return pending.some((path, i) => path !== b.items[i].pdf);
}

export async function addPDFs(store: Store, bridge: Bridge): Promise<void> {
  try {
    const paths = await bridge.call('PickPDFs');
    if (paths && paths.length) store.set((s) => withPending(s, mergePending(s.pendingList, paths)));
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}

export async function pickBatchOutput(store: Store, bridge: Bridge): Promise<void> {
  try {
    const path = await bridge.call('PickOutputFolder');
    if (path) store.set({ batchOutputRoot: path });
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}

export async function startBatch(store: Store, bridge: Bridge): Promise<void> {
  const { pendingList, batch, batchOutputRoot, batchLanguages, skipConverted } = store.state;
  if (pendingList.length === 0 || batch.running) return;
  store.set({ errorText: '' });
  try {
    const seen = batchEventCount();
    const method = skipConverted ? 'StartBatchConvertSkippingConverted' : 'StartBatchConvert';
    const next = await bridge.call(method, pendingList.slice(), batchOutputRoot.trim(), batchLanguages);
    if (next && batchEventCount() === seen) store.set((s) => takeBatch(s, next));
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}

export async function cancelBatch(store: Store, bridge: Bridge): Promise<void> {
  const { batch, cancelRequested } = store.state;
  if (!batch.running || batch.canceled || cancelRequested) return;
  store.set({ cancelRequested: true });
  try {
    const seen = batchEventCount();
    const next = await bridge.call('CancelBatch');
    store.set((s) => (next && batchEventCount() === seen ? { ...takeBatch(s, next), cancelRequested: false } : { cancelRequested: false }));
  } catch {
    // Ignored; the button comes back so the user may try again.
    store.set({ cancelRequested: false });
  }
}

// The unfinished batch of an earlier run: taken up as the next batch with its own settings, and
// started at once; or dismissed for good.
export async function resumeInterrupted(store: Store, bridge: Bridge): Promise<void> {
  const offer = store.state.interruptedBatch;
  if (!offer || store.state.batch.running) return;
  store.set({
    interruptedBatch: null,
    pendingList: offer.pdfs.slice(),
    batchOutputRoot: offer.outputRoot,
    batchLanguages: offer.languages || store.state.batchLanguages,
    skipConverted: offer.skipConverted,
  });
  await startBatch(store, bridge);
}

export async function discardInterrupted(store: Store, bridge: Bridge): Promise<void> {
  store.set({ interruptedBatch: null });
  try {
    await bridge.call('DiscardInterruptedBatch');
  } catch {
    // Offered again at the next start at worst.
  }
}

// A finished row leads to what it wrote.
export function canOpen(item: BatchItem): boolean {
  return (item.status === 'done' || item.status === 'skipped') && item.outputDir !== '';
}

export function removePending(store: Store, index: number): void {
  store.set((s) => withPending(s, s.pendingList.filter((_, i) => i !== index)));
}

// Empties the list, and a finished batch's rows with it.
export function clearPending(store: Store): void {
  store.set((s) => ({ pendingList: [], batchSetAside: s.batchSetAside || !s.batch.running }));
}
