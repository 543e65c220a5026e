// What every view does with the service: the start-up calls and subscriptions, the status
// refresh and the busy wrapper.

import type { BatchStatus, DroppedFiles, TaskUpdate } from '../bridge/records';
import type { ArgsOf, Bridge, MethodName, ResultOf } from '../bridge/types';
import { errorText, type ViewName } from './format';
import type { BusyKind, PageState, Store } from './store';

// The error texts each page has shown lately, from any source. The service's last error is shown
// only when it is none of them: it must not come back after every later action (also not after an
// action whose own failure the service does not record, nor through a status answer that was on its
// way while the next action began).
const SEEN_KEEP = 20;

export function noteShownError(store: Store, text: string): void {
  if (!text) return;
  const seen = store.seenErrors.filter((t) => t !== text);
  seen.push(text);
  store.seenErrors = seen.slice(-SEEN_KEEP);
}

// The service's last error belongs to the main page's actions: the other pages take only the status.
export async function refreshStatus(store: Store, bridge: Bridge, view: ViewName = 'main'): Promise<void> {
  try {
    const status = await bridge.call('GetStatus');
    if (!status) return;
    if (view !== 'main') {
      store.set({ status });
      return;
    }
    const fresh = status.lastError !== '' && !store.seenErrors.includes(status.lastError);
    noteShownError(store, status.lastError);
    store.set((s) => ({ status, errorText: fresh ? status.lastError : s.errorText }));
  } catch (e) {
    if (view === 'main') store.set({ errorText: errorText(e) });
  }
}

// A batch state from the service; one that runs is shown again however the last one was put aside.
export function takeBatch(s: PageState, batch: BatchStatus): Pick<PageState, 'batch' | 'batchSetAside'> {
  return { batch, batchSetAside: batch.running ? false : s.batchSetAside };
}

// A new task, and the models' figures only while the step they came under still runs: the next
// step, or the end of this one, takes them away.
export function withTask(s: PageState, task: TaskUpdate): Pick<PageState, 'task' | 'modelProgress'> {
  const sameStep = task.status === 'running' && task.kind === s.task.kind && task.message === s.task.message;
  return { task, modelProgress: sameStep ? s.modelProgress : null };
}

// Nothing here waits for another answer: the calls go out together and land as they come. Each
// event does a fixed amount of work, whatever has piled up before it; drawing waits for the frame.
export function startup(store: Store, bridge: Bridge, view: ViewName): void {
  void refreshStatus(store, bridge, view);

  bridge.call('GetLogs').then(
    (logs) => store.replaceLogs(logs ?? []),
    () => {},
  );

  bridge.on('task:update', (task) => {
    if (task) store.set((s) => withTask(s, task));
    // A start nobody clicked for (the warm-up at launch) ends here: the badge follows it.
    if (task?.kind === '服务' && task.status !== 'running') void refreshStatus(store, bridge, view);
  });
  bridge.on('ocr:result', (result) => {
    // A recognition is the main page's matter; the other pages neither show it nor its failure.
    if (view !== 'main') return;
    if (result) {
      noteShownError(store, result.error);
      store.set((s) => ({
        // A failure before any image was read has nothing to show: the last result stays.
        recognition: result.error && !result.imagePath ? s.recognition : result,
        errorText: result.error ? result.error : s.errorText,
        // A failure that arrives is a new one, even in the words of the one the user closed.
        dismissedError: result.error ? '' : s.dismissedError,
        // The service sends no closing update for a failed recognition: the notice must not stay
        // on "running".
        ...(result.error ? withTask(s, { kind: '公式识别', status: 'error', message: result.error }) : {}),
      }));
    }
    void refreshStatus(store, bridge, view);
  });
  bridge.on('log:entry', (entry) => {
    if (entry) store.appendLog(entry);
  });
  bridge.on('batch:update', (batch) => {
    batchEvents += 1;
    if (batch) store.set((s) => takeBatch(s, batch));
  });
  bridge.on('update:info', (update) => {
    if (!update) return;
    store.set((s) => ({ update, bannerDismissed: update.updateAvailable ? false : s.bannerDismissed }));
  });

  bridge.on('pdf:progress', (progress) => {
    if (!progress) return;
    store.set(progress.scope === 'batch' ? { batchProgress: progress } : { singleProgress: progress });
  });
  bridge.on('files:dropped', (dropped) => {
    if (dropped) takeDroppedFiles(store, view, dropped);
  });

  // Every page hears of the models' fetch; only the main page shows it.
  if (view === 'main') {
    bridge.on('model:progress', (modelProgress) => {
      if (modelProgress) store.set({ modelProgress });
    });
  }

  if (view === 'batch') {
    bridge.call('GetInterruptedBatch').then(
      (interruptedBatch) => store.set({ interruptedBatch }),
      () => {},
    );
    bridge.call('GetBatchStatus').then(
      (batch) => {
        if (batch) store.set((s) => takeBatch(s, batch));
      },
      () => {},
    );
  }
}

// Files the shell took from a drop on this view's window: the batch adds them to its pending list
// (not while a batch runs), the main view takes the one PDF as its conversion path.
export function takeDroppedFiles(store: Store, view: ViewName, dropped: DroppedFiles): void {
  if (dropped.view !== view) return;
  const { batch, busyKind } = store.state;
  if (view === 'batch') {
    if (batch.running) return;
    store.set((s) => ({ ...withPending(s, mergePending(s.pendingList, dropped.pdfs)), errorText: dropped.refused || s.errorText }));
  } else if (view === 'main') {
    if (busyKind !== '') return;
    store.set((s) => ({ pdfPath: dropped.pdfs.length ? dropped.pdfs[0] : s.pdfPath, errorText: dropped.refused || s.errorText }));
  }
}

// A new pending list; an edit while no batch runs puts the finished batch aside.
export function withPending(s: PageState, pendingList: string[]): Pick<PageState, 'pendingList' | 'batchSetAside'> {
  const edited = pendingList.length !== s.pendingList.length || pendingList.some((p, i) => p !== s.pendingList[i]);
  return { pendingList, batchSetAside: s.batchSetAside || (edited && !s.batch.running) };
}

// The old list in its order, then each new path not yet in it; paths compare as exact text.
export function mergePending(pending: readonly string[], added: readonly string[]): string[] {
  const seen = new Set(pending);
  const next = pending.slice();
  for (const path of added) {
    if (seen.has(path)) continue;
    seen.add(path);
    next.push(path);
  }
  return next;
}

// What a conversion wrote, opened by the desktop; a refusal shows in the error box.
export async function openResult(store: Store, bridge: Bridge, method: 'OpenOutputFolder' | 'OpenMarkdown', path: string): Promise<void> {
  try {
    await bridge.call(method, path);
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}

// "batch:update" events seen so far. The service publishes every snapshot it answers with as an
// event too, so a reply that comes after a newer event must not put the older state back.
let batchEvents = 0;
export function batchEventCount(): number {
  return batchEvents;
}

// One action of the main view at a time: busyKind is the lock, the status is refreshed after it
// either way, and a failed call hands the action nothing so its record stays as it was.
export async function runBusy<M extends MethodName>(
  store: Store,
  bridge: Bridge,
  kind: Exclude<BusyKind, ''>,
  method: M,
  args: ArgsOf<M>,
  onAnswer: (answer: ResultOf<M>) => void,
): Promise<void> {
  store.set({ busyKind: kind, errorText: '' });
  try {
    let answer: ResultOf<M>;
    try {
      answer = await bridge.call(method, ...args);
    } catch (e) {
      const text = errorText(e);
      noteShownError(store, text);
      store.set({ errorText: text });
      await refreshStatus(store, bridge);
      return;
    }
    await refreshStatus(store, bridge);
    onAnswer(answer);
  } finally {
    store.set({ busyKind: '' });
  }
}

export async function clearLogs(store: Store, bridge: Bridge): Promise<void> {
  try {
    const logs = await bridge.call('ClearLogs');
    store.replaceLogs(logs ?? []);
  } catch {
    store.replaceLogs([]);
  }
}

// Window openers: failures are of no interest to the user.
export function openWindow(bridge: Bridge, method: 'OpenLogWindow' | 'OpenBatchWindow'): void {
  bridge.call(method).catch(() => {});
}
