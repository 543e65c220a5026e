// @vitest-environment happy-dom
// The recognition panel's rendering and copies as the user meets them.

import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { OCRResult } from '../src/bridge/records';
import { loadKatex } from '../src/formula/render';
import { initialState } from '../src/state/store';
import { loadCopyForm } from '../src/views/main/copy_actions';
import { MainView } from '../src/views/main/MainView';
import { choose, mount, typeInto, type Mounted } from './dom';

const result = (text: string): OCRResult => ({ text, raw: '', imagePath: '', imageDataUrl: '', error: '' });

function bridgeWith() {
  return new FakeBridge()
    .answer('GetStatus', () => initialState().status)
    .answer('GetLogs', () => [])
    .answer('GetCopyForm', () => 'recognised')
    .answer('SetCopyForm', () => null)
    .answer('CopyText', (text) => text)
    .answer('CopyMathML', () => null);
}

let page: Mounted | null = null;
// KaTeX as a page has it once the first formula asked for it (formula_lazy.test.tsx: before that).
beforeAll(async () => {
  expect(await loadKatex()).toBe(true);
});
afterEach(() => {
  page?.unmount();
  page = null;
});

async function withText(text: string, bridge = bridgeWith()) {
  page = await mount('main', MainView, bridge);
  bridge.emit('ocr:result', result(text));
  await page.settle();
  return page;
}

const area = (p: Mounted) => p.$('.result-text') as HTMLTextAreaElement;
const preview = (p: Mounted) => p.$('[data-testid="formula-preview"]')!;

describe('the rendered preview', () => {
  it('draws a recognised formula beside its text', async () => {
    const p = await withText('$$\n\\frac{a}{b}\n$$');
    expect(preview(p).querySelector('.formula-display .katex')).not.toBeNull();
    expect(preview(p).querySelector('.formula-error')).toBeNull();
  });

  it("shows KaTeX's message as text where a formula cannot be drawn, and the prose around it", async () => {
    const p = await withText('see $\\frac{<b>x</b>}{$ and $y$');
    const error = preview(p).querySelector('.formula-error')!;
    expect(error.textContent).toContain('KaTeX parse error');
    expect(error.querySelector('b')).toBeNull(); // the text's markup stays text
    expect(preview(p).querySelector('.formula-inline .katex')).not.toBeNull();
    expect(preview(p).textContent).toContain('see ');
  });

  it('follows the text as it is edited, one drawing per frame', async () => {
    const p = await withText('$x$');
    typeInto(area(p) as unknown as HTMLInputElement, '$x^');
    typeInto(area(p) as unknown as HTMLInputElement, '$x^2$');
    expect(p.clock.waiting).toBe(1); // two edits, one frame asked for
    await p.settle();
    expect(preview(p).querySelector('.katex')!.textContent).toContain('2');
    // A new recognition starts from its own text again.
    p.store.set({ recognition: result('$z$') });
    await p.settle();
    expect(area(p).value).toBe('$z$');
  });

  it('an empty text shows the placeholder', async () => {
    const p = await withText('');
    expect(preview(p).textContent).toBe('公式预览');
    expect(p.button('复制').disabled).toBe(true);
    expect(p.button('复制为 Word 公式').disabled).toBe(true);
  });
});

describe('copies', () => {
  it('the chosen form is asked for at start and kept by the service when changed', async () => {
    const bridge = bridgeWith().answer('GetCopyForm', () => 'bracket');
    const p = await withText('$x$', bridge);
    await loadCopyForm(p.store, bridge);
    await p.settle();
    const select = p.$('.copy-form') as HTMLSelectElement;
    expect(select.value).toBe('bracket');
    choose(select, 'dollar');
    await p.settle();
    expect(bridge.calls.filter((c) => c.method === 'SetCopyForm').map((c) => c.args)).toEqual([['dollar']]);
    expect(p.store.state.copyForm).toBe('dollar');
  });

  it('a form the service could not keep goes back, with its error shown', async () => {
    const bridge = bridgeWith().fail('SetCopyForm', 'replace settings.json: Permission denied');
    const p = await withText('$x$', bridge);
    choose(p.$('.copy-form') as HTMLSelectElement, 'paren');
    await p.settle();
    expect(p.store.state.copyForm).toBe('recognised');
    expect(p.text('.error-box')).toBe('replace settings.json: Permission denied');
  });

  it('复制 copies the text as shown, edits included', async () => {
    const bridge = bridgeWith();
    const p = await withText('$x$', bridge);
    typeInto(area(p) as unknown as HTMLInputElement, '$x+1$');
    await p.settle();
    p.button('复制').click();
    await p.settle();
    expect(bridge.calls.filter((c) => c.method === 'CopyText').map((c) => c.args)).toEqual([['$x+1$']]);
    expect(p.text('.copy-note')).toBe('已复制');
  });

  it('复制为 Word 公式 sends MathML of the lone formula with its LaTeX; mixed text cannot', async () => {
    const bridge = bridgeWith();
    const p = await withText('$$\\frac{1}{2}$$', bridge);
    p.button('复制为 Word 公式').click();
    for (let i = 0; i < 50 && !bridge.methodsCalled().includes('CopyMathML'); i++) await p.settle();
    const sent = bridge.calls.find((c) => c.method === 'CopyMathML');
    expect(sent, 'CopyMathML was called').toBeDefined();
    const [latex, mathml] = sent!.args as [string, string];
    expect(latex).toBe('\\frac{1}{2}');
    expect(mathml).toMatch(/^<math xmlns="http:\/\/www\.w3\.org\/1998\/Math\/MathML"/);
    expect(mathml).toContain('<mfrac>');
    await p.settle();
    expect(p.text('.copy-note')).toBe('已复制 Word 公式');

    typeInto(area(p) as unknown as HTMLInputElement, 'half is $\\frac{1}{2}$');
    await p.settle();
    expect(p.button('复制为 Word 公式').disabled).toBe(true);
    expect(p.$('.copy-note')).toBeNull(); // the note was for the earlier text
  });
});
