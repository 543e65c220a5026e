// @vitest-environment happy-dom
// KaTeX is no part of the page's first load: a formula shows as written until KaTeX, fetched for
// the first formula to draw, is in; then it is drawn without anything else happening. A file of its
// own, so KaTeX is not loaded yet when it starts.

import { afterEach, expect, it, vi } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import { katexLoaded, loadKatex } from '../src/formula/render';
import { initialState } from '../src/state/store';
import { MainView } from '../src/views/main/MainView';
import { mount, type Mounted } from './dom';

// KaTeX arrives when the test lets it: on a busy machine it could otherwise come in between two
// looks at the page, and the formula as written would never be seen.
const katexGate = vi.hoisted(() => {
  let open!: () => void;
  const opened = new Promise<void>((r) => (open = r));
  return { open, opened };
});
vi.mock('../src/formula/katex_chunk', async (original) => {
  await katexGate.opened;
  return original();
});

let page: Mounted | null = null;

async function until(what: string, done: () => boolean, boundMs = 5000) {
  const end = Date.now() + boundMs;
  while (!done()) {
    if (Date.now() > end) throw new Error(`waited ${boundMs} ms for ${what}`);
    await page!.settle();
    await new Promise((r) => setTimeout(r, 10));
  }
}
afterEach(() => {
  page?.unmount();
  page = null;
});

it('shows a formula as written until KaTeX is in, then draws it', async () => {
  const bridge = new FakeBridge()
    .answer('GetStatus', () => initialState().status)
    .answer('GetLogs', () => [])
    .answer('GetCopyForm', () => 'recognised');
  page = await mount('main', MainView, bridge);
  expect(katexLoaded()).toBe(false);

  bridge.emit('ocr:result', { text: 'area $\\pi r^2$', raw: '', imagePath: '', imageDataUrl: '', error: '' });
  const preview = () => page!.$('[data-testid="formula-preview"]')!;
  // The preview paces its drawings by the real clock: on a busy machine the text may take a few
  // frames.
  await until('the formula as written', () => preview().querySelector('[data-testid="formula-source"]') !== null);
  expect(katexLoaded()).toBe(false);
  expect(preview().querySelector('[data-testid="formula-source"]')!.textContent).toBe('\\pi r^2');
  expect(preview().querySelector('.katex')).toBeNull();

  // The formula on the page asked for KaTeX; once it is in, the preview draws by itself.
  const loaded = loadKatex();
  await page.settle();
  expect(katexLoaded()).toBe(false);
  katexGate.open();
  expect(await loaded).toBe(true);
  await until('the formula drawn by KaTeX', () => preview().querySelector('.formula-inline .katex') !== null);
  expect(preview().querySelector('[data-testid="formula-source"]')).toBeNull();
  expect(preview().textContent).toContain('area ');
});
