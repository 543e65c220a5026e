// The recognition panel's copies: the form chosen, the text copied in it, and a formula copied as
// MathML for word processors. None is a busy action: a copy is quick and may happen while a
// conversion runs.

import { loneFormula } from '../../formula/segments';
import { isCopyForm, type CopyFormName } from '../../formula/copy_forms';
import { toMathML } from '../../formula/render';
import type { Bridge } from '../../bridge/types';
import { errorText } from '../../state/format';
import type { PageState, Store } from '../../state/store';

// The text the panel shows: the user's edit of this record, else the record's own text.
export function panelText(s: Pick<PageState, 'draft' | 'recognition'>): string {
  return s.draft && s.draft.of === s.recognition ? s.draft.text : s.recognition.text;
}

export function editText(store: Store, text: string): void {
  store.set((s) => ({ draft: { of: s.recognition, text } }));
}

export async function loadCopyForm(store: Store, bridge: Bridge): Promise<void> {
  try {
    const form = await bridge.call('GetCopyForm');
    if (isCopyForm(form)) store.set({ copyForm: form });
  } catch {
    // The default stays: copies are as recognised.
  }
}

export async function chooseCopyForm(store: Store, bridge: Bridge, form: CopyFormName): Promise<void> {
  const before = store.state.copyForm;
  store.set({ copyForm: form, copied: null });
  try {
    await bridge.call('SetCopyForm', form);
  } catch (e) {
    store.set({ copyForm: before, errorText: errorText(e) });
  }
}

export async function loadWarmUp(store: Store, bridge: Bridge): Promise<void> {
  try {
    const on = await bridge.call('GetServiceWarmUp');
    if (typeof on === 'boolean') store.set({ warmUp: on });
  } catch {
    // The default stays: on.
  }
}

export async function chooseWarmUp(store: Store, bridge: Bridge, on: boolean): Promise<void> {
  const before = store.state.warmUp;
  store.set({ warmUp: on });
  try {
    await bridge.call('SetServiceWarmUp', on);
  } catch (e) {
    store.set({ warmUp: before, errorText: errorText(e) });
  }
}

export async function copyText(store: Store, bridge: Bridge): Promise<void> {
  const text = panelText(store.state);
  if (text.trim() === '') return;
  try {
    await bridge.call('CopyText', text);
    store.set({ copied: { of: text, note: '已复制' } });
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}

export async function copyAsWord(store: Store, bridge: Bridge): Promise<void> {
  const text = panelText(store.state);
  const formula = loneFormula(text);
  if (!formula) return;
  try {
    const mathml = await toMathML(formula.latex, formula.display);
    await bridge.call('CopyMathML', formula.latex, mathml);
    store.set({ copied: { of: text, note: '已复制 Word 公式' } });
  } catch (e) {
    store.set({ errorText: errorText(e) });
  }
}
