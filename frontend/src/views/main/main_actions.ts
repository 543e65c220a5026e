// The main view's actions. Each runs through the busy wrapper, which is also the lock: while one
// runs, the others do nothing.

import type { ConvertResult } from '../../bridge/records';
import type { Bridge } from '../../bridge/types';
import { noteShownError, refreshStatus, runBusy } from '../../state/actions';
import { errorText } from '../../state/format';
export { openResult } from '../../state/actions';
import type { Store } from '../../state/store';

const idle = (store: Store) => store.state.busyKind === '';

export function ensureRuntime(store: Store, bridge: Bridge): Promise<void> | void {
  if (idle(store)) return runBusy(store, bridge, 'runtime', 'EnsureRuntime', [], () => {});
}

// A model pack chosen in a file dialog and unpacked. A cancelled dialog changes nothing: the failure
// that offered the import stays, with its buttons, and no status refresh can bring anything else.
// The modal opens with the import's runtime step, not over the dialog.
export async function importModelPack(store: Store, bridge: Bridge): Promise<void> {
  if (!idle(store)) return;
  store.set({ busyKind: 'modelPack' });
  try {
    try {
      await bridge.call('ImportModelPack');
    } catch (e) {
      const text = errorText(e);
      noteShownError(store, text);
      if (/cancel/i.test(text)) return;
      store.set({ errorText: text });
      await refreshStatus(store, bridge);
      return;
    }
    store.set({ errorText: '' });
    await refreshStatus(store, bridge);
  } finally {
    store.set({ busyKind: '' });
  }
}

export function startService(store: Store, bridge: Bridge): Promise<void> | void {
  if (idle(store)) return runBusy(store, bridge, 'server', 'StartPix2Text', [], () => {});
}

export function checkForUpdate(store: Store, bridge: Bridge): Promise<void> | void {
  if (!idle(store)) return;
  return runBusy(store, bridge, 'update', 'CheckForUpdate', [], (update) => {
    if (!update) return;
    store.set((s) => ({ update, bannerDismissed: update.updateAvailable ? false : s.bannerDismissed }));
  });
}

export function recognise(store: Store, bridge: Bridge): Promise<void> | void {
  if (!idle(store)) return;
  return runBusy(store, bridge, 'ocr', 'RecognizeClipboardImage', [], (recognition) => {
    if (recognition) store.set({ recognition });
  });
}

// A cancelled capture answers null: the panel keeps what it showed.
export function captureRegion(store: Store, bridge: Bridge): Promise<void> | void {
  if (!idle(store)) return;
  return runBusy(store, bridge, 'capture', 'RecognizeScreenRegion', [], (recognition) => {
    if (recognition) store.set({ recognition });
  });
}

export function pickPDF(store: Store, bridge: Bridge): Promise<void> | void {
  if (!idle(store)) return;
  return runBusy(store, bridge, 'pickPDF', 'PickPDF', [], (path) => {
    if (path) store.set({ pdfPath: path });
  });
}

export function pickOutputFolder(store: Store, bridge: Bridge): Promise<void> | void {
  if (!idle(store)) return;
  return runBusy(store, bridge, 'pickFolder', 'PickOutputFolder', [], (path) => {
    if (path) store.set({ outputFolder: path });
  });
}

export function canConvert(pdfPath: string): boolean {
  return pdfPath.trim() !== '';
}

export function convertPDF(store: Store, bridge: Bridge): Promise<void> | void {
  const { busyKind, pdfPath, outputFolder, languages, pageRange } = store.state;
  if (busyKind !== '' || !canConvert(pdfPath)) return;
  const done = (conversion: ConvertResult | null) => {
    if (conversion) store.set({ conversion });
  };
  store.set({ singleProgress: null });
  // Without a range the call is the plain conversion, exactly as before ranges existed.
  if (pageRange.trim() === '') return runBusy(store, bridge, 'pdf', 'ConvertPDF', [pdfPath.trim(), outputFolder.trim(), languages], done);
  return runBusy(store, bridge, 'pdf', 'ConvertPDFPages', [pdfPath.trim(), outputFolder.trim(), languages, pageRange.trim()], done);
}

export function performUpdate(store: Store, bridge: Bridge): Promise<void> | void {
  if (!idle(store)) return;
  store.set({ bannerDismissed: false });
  return runBusy(store, bridge, 'performUpdate', 'PerformUpdate', [], () => {});
}

export function dismissBanner(store: Store): void {
  if (store.state.busyKind !== 'performUpdate') store.set({ bannerDismissed: true });
}
