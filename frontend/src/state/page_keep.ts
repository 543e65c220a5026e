// What the main page keeps when its window is closed and shown again. The shell makes that window
// anew with a fresh page; the form, the last results and an error the user closed must not go
// with the old one. The pages' profile keeps its storage in memory only: this lasts as long as the
// program runs, and a new run starts clean.

import type { OCRResult, PdfProgress } from '../bridge/records';
import type { PageState, Store } from './store';

const KEPT = [
  'pdfPath',
  'outputFolder',
  'languages',
  'pageRange',
  'conversion',
  'recognition',
  'errorText',
  'dismissedError',
  'bannerDismissed',
  'update',
  'copied',
] as const;
type KeptKey = (typeof KEPT)[number];

interface Kept {
  state: Partial<Pick<PageState, KeptKey>>;
  // The user's edit of the kept recognition; null when there is none.
  draft: string | null;
  // The last pages-and-time line of a finished conversion; a running one's ends unseen.
  singleProgress: PdfProgress | null;
  seenErrors: string[];
}

export type KeepStorage = Pick<Storage, 'getItem' | 'setItem'>;

const keyOf = (view: string) => `vellumo.page.${view}`;

// The page's storage, or null where the page has none it may use.
export function pageStorage(): KeepStorage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function snapshot(store: Store, withImage: boolean): string {
  const s = store.state;
  const state: Partial<Pick<PageState, KeptKey>> = {};
  for (const k of KEPT) (state as Record<string, unknown>)[k] = s[k];
  const recognition: OCRResult = withImage ? s.recognition : { ...s.recognition, imageDataUrl: '' };
  state.recognition = recognition;
  const kept: Kept = {
    state,
    draft: s.draft && s.draft.of === s.recognition ? s.draft.text : null,
    singleProgress: s.singleProgress && !s.singleProgress.running ? s.singleProgress : null,
    seenErrors: store.seenErrors,
  };
  return JSON.stringify(kept);
}

// What an earlier page of this view kept, put into `store`; nothing when there is none or it does
// not read.
export function restorePage(store: Store, view: string, storage: KeepStorage | null): void {
  let kept: Kept;
  try {
    const text = storage?.getItem(keyOf(view));
    if (!text) return;
    kept = JSON.parse(text) as Kept;
  } catch {
    return;
  }
  if (!kept || typeof kept !== 'object' || !kept.state) return;
  const recognition = kept.state.recognition ?? store.state.recognition;
  store.seenErrors = Array.isArray(kept.seenErrors) ? kept.seenErrors.filter((t) => typeof t === 'string') : [];
  store.set({
    ...kept.state,
    recognition,
    draft: typeof kept.draft === 'string' ? { of: recognition, text: kept.draft } : null,
    singleProgress: kept.singleProgress ?? null,
  });
}

// Writes what the page keeps whenever any of it changed, at most once per drawn frame, and when
// the page is hidden or goes (a closed window may take the last frame with it).
export function keepPage(store: Store, view: string, storage: KeepStorage | null, win?: Pick<Window, 'addEventListener'>): void {
  if (!storage) return;
  let last: unknown[] = [];
  const save = () => {
    const s = store.state;
    const now = [...KEPT.map((k) => s[k]), s.draft, s.singleProgress, store.seenErrors];
    if (now.length === last.length && now.every((v, i) => v === last[i])) return;
    last = now;
    try {
      storage.setItem(keyOf(view), snapshot(store, true));
    } catch {
      // Over the storage's quota: the image is what weighs; the rest is kept without it.
      try {
        storage.setItem(keyOf(view), snapshot(store, false));
      } catch {
        // Nothing kept: the next page starts as a new one.
      }
    }
  };
  store.subscribe(save);
  win?.addEventListener('pagehide', save);
  win?.addEventListener('visibilitychange', save);
}

// The page's start: only the main window is made anew when shown again; the others hide and keep
// their pages.
export function keepAcrossReloads(store: Store, view: string, storage: KeepStorage | null, win?: Pick<Window, 'addEventListener'>): void {
  if (view !== 'main') return;
  restorePage(store, view, storage);
  keepPage(store, view, storage, win);
}
