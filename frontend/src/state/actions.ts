// What every view does with the service: the start-up calls and subscriptions, the status
// refresh and the busy wrapper.

import type { Bridge } from '../bridge/types';
import { appendLogEntry, errorText, type ViewName } from './format';
import { EVENTS, type BatchStatus, type CommandLog, type OCRResult, type RuntimeStatus, type TaskUpdate, type UpdateInfo } from './records';
import type { Store } from './store';

export async function refreshStatus(store: Store, bridge: Bridge): Promise<void> {
  try {
    const status = await bridge.call<RuntimeStatus | null>('GetStatus');
    if (!status) return;
    store.set((s) => ({ status, errorText: status.lastError ? status.lastError : s.errorText }));
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}

// Nothing here waits for another answer: the calls go out together and land as they come.
export function startup(store: Store, bridge: Bridge, view: ViewName): void {
  void refreshStatus(store, bridge);

  bridge.call<CommandLog[] | null>('GetLogs').then(
    (logs) => store.set({ logs: logs ?? [] }),
    () => {},
  );

  bridge.on(EVENTS.taskUpdate, (payload) => {
    if (payload) store.set({ task: payload as TaskUpdate });
  });
  bridge.on(EVENTS.ocrResult, (payload) => {
    if (payload) {
      const result = payload as OCRResult;
      store.set((s) => ({ recognition: result, errorText: result.error ? result.error : s.errorText }));
    }
    void refreshStatus(store, bridge);
  });
  bridge.on(EVENTS.logEntry, (payload) => {
    if (payload) store.set((s) => ({ logs: appendLogEntry(s.logs, payload as CommandLog) }));
  });
  bridge.on(EVENTS.batchUpdate, (payload) => {
    if (payload) store.set({ batch: payload as BatchStatus });
  });
  bridge.on(EVENTS.updateInfo, (payload) => {
    if (!payload) return;
    const update = payload as UpdateInfo;
    store.set((s) => ({ update, bannerDismissed: update.updateAvailable ? false : s.bannerDismissed }));
  });

  if (view === 'batch') {
    bridge.call<BatchStatus | null>('GetBatchStatus').then(
      (batch) => {
        if (batch) store.set({ batch });
      },
      () => {},
    );
  }
}

// One action of the main view at a time: busyKind is the lock, the status is refreshed after it
// either way, and a failed call hands the action nothing so its record stays as it was.
export async function runBusy<T>(
  store: Store,
  bridge: Bridge,
  kind: string,
  method: string,
  args: unknown[],
  onAnswer: (answer: T) => void,
): Promise<void> {
  store.set({ busyKind: kind, errorText: '' });
  try {
    let answer: T;
    try {
      answer = await bridge.call<T>(method, ...args);
    } catch (e) {
      store.set({ errorText: errorText(e) });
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
    const logs = await bridge.call<CommandLog[] | null>('ClearLogs');
    store.set({ logs: logs ?? [] });
  } catch {
    store.set({ logs: [] });
  }
}

// Window openers: failures are of no interest to the user.
export function openWindow(bridge: Bridge, method: 'OpenLogWindow' | 'OpenBatchWindow'): void {
  bridge.call(method).catch(() => {});
}
