// @vitest-environment happy-dom
// The main page made anew when its window is shown again: what it keeps from its earlier self.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { ConvertResult, OCRResult, RuntimeStatus } from '../src/bridge/records';
import type { KeepStorage } from '../src/state/page_keep';
import { MainView } from '../src/views/main/MainView';
import { choose, mount, typeInto, type Mounted } from './dom';
import { status } from './helpers';

// The pages' storage as the profile keeps it: in memory, shared by every load of a page.
class MemoryStorage implements KeepStorage {
  readonly items = new Map<string, string>();
  constructor(private readonly limit = Infinity) {}
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (value.length > this.limit) throw new DOMException('quota', 'QuotaExceededError');
    this.items.set(key, value);
  }
}

const error = 'exit status 1\nClipboard does not contain an image.';
const converted: ConvertResult = { outputDir: '/d/a', markdown: '/d/a/a.md', log: '', error: '' };
const recognised: OCRResult = { text: 'x^2', raw: '{}', imagePath: '/c/1.png', imageDataUrl: `data:image/png;base64,${'A'.repeat(4000)}`, error: '' };

function bridgeWith(st: () => RuntimeStatus) {
  return new FakeBridge()
    .answer('GetStatus', st)
    .answer('GetLogs', () => [])
    .answer('GetCopyForm', () => 'recognised')
    .answer('ConvertPDFPages', () => converted)
    .answer('RecognizeClipboardImage', () => recognised);
}

let pages: Mounted[] = [];
afterEach(() => {
  for (const p of pages) p.unmount();
  pages = [];
});

async function open(bridge: FakeBridge, storage: KeepStorage | null) {
  const p = await mount('main', MainView, bridge, storage);
  pages.push(p);
  return p;
}

const input = (p: Mounted, id: string) => p.$(`#${id}`) as HTMLInputElement;

const formOf = (p: Mounted) => ({
  pdf: input(p, 'pdf-path').value,
  folder: input(p, 'output-folder').value,
  pages: input(p, 'page-range').value,
  languages: (p.$('#languages') as HTMLSelectElement).value,
  result: p.$$('.conversion-panel .result-lines dd').map((d) => d.textContent),
  recognised: (p.$('.formula-source, textarea') as HTMLTextAreaElement | null)?.value ?? null,
});

// A page that converted with a range, recognised, failed, and had its error closed; then the next
// form values typed without converting.
async function usedPage(bridge: FakeBridge, storage: KeepStorage | null) {
  const p = await open(bridge, storage);
  typeInto(input(p, 'pdf-path'), '/d/a.pdf');
  typeInto(input(p, 'page-range'), '2-3');
  await p.settle();
  p.button('转换 PDF').click();
  await p.settle();
  p.button('识别剪贴板图片').click();
  await p.settle();
  bridge.emit('ocr:result', { text: '', raw: '', imagePath: '', imageDataUrl: '', error });
  await p.settle();
  expect(p.text('.error-box')).toBe(error);
  (p.$('.error-close') as HTMLButtonElement).click();
  await p.settle();
  typeInto(input(p, 'output-folder'), '/out');
  choose(p.$('#languages') as HTMLSelectElement, 'en');
  await p.settle();
  return p;
}

describe('the main page made anew', () => {
  it('keeps the form, the last results, and an error the user closed stays closed', async () => {
    const storage = new MemoryStorage();
    let st = status();
    const bridge = bridgeWith(() => st);
    const first = await usedPage(bridge, storage);
    const before = formOf(first);
    expect(before).toMatchObject({ pdf: '/d/a.pdf', folder: '/out', pages: '2-3', languages: 'en', result: ['/d/a/a.md', '/d/a'] });
    expect(first.$('.error-box')).toBeNull();
    first.unmount();
    pages = [];

    // The service still reports the failure as its last error.
    st = status({ lastError: error });
    const again = await open(bridgeWith(() => st), storage);
    expect(formOf(again)).toEqual(before);
    expect(again.$('.conversion-panel .panel-sub')!.textContent).toBe('转换完成');
    expect(again.$('.error-box')).toBeNull();
    expect(again.store.state.recognition).toEqual(recognised);
  });

  it.each<[string, (bridge: FakeBridge, p: Mounted) => Promise<void> | void]>([
    ['a failure that arrives in the same words', (bridge) => bridge.emit('ocr:result', { text: '', raw: '', imagePath: '', imageDataUrl: '', error })],
    [
      'an action that fails in the same words',
      (bridge, p) => {
        bridge.fail('RecognizeClipboardImage', error);
        p.button('识别剪贴板图片').click();
      },
    ],
  ])('after that, %s is shown', async (_name, fail) => {
    const storage = new MemoryStorage();
    const bridge = bridgeWith(() => status({ lastError: error }));
    (await usedPage(bridge, storage)).unmount();
    pages = [];
    const again = await open(bridge, storage);
    expect(again.$('.error-box')).toBeNull();
    await fail(bridge, again);
    await again.settle();
    expect(again.text('.error-box')).toBe(error);
  });

  it('an error left open is open again; one the service recorded before is not brought back once cleared', async () => {
    const storage = new MemoryStorage();
    const bridge = bridgeWith(() => status({ lastError: error }));
    const first = await open(bridge, storage);
    expect(first.text('.error-box')).toBe(error);
    first.unmount();
    pages = [];
    const second = await open(bridge, storage);
    expect(second.text('.error-box')).toBe(error);
    // Cleared by an action that went well: the service's old last error stays away in the next page.
    second.button('识别剪贴板图片').click();
    await second.settle();
    expect(second.$('.error-box')).toBeNull();
    second.unmount();
    pages = [];
    const third = await open(bridge, storage);
    expect(third.$('.error-box')).toBeNull();
  });

  it('over the storage quota the image is left out and the rest kept', async () => {
    const storage = new MemoryStorage(3000);
    const bridge = bridgeWith(() => status());
    const first = await usedPage(bridge, storage);
    const before = formOf(first);
    first.unmount();
    pages = [];
    const again = await open(bridge, storage);
    expect(formOf(again)).toEqual(before);
    expect(again.store.state.recognition).toEqual({ ...recognised, imageDataUrl: '' });
  });

  it.each<[string, KeepStorage | null]>([
    ['no storage', null],
    ['nothing kept yet', new MemoryStorage()],
    ['what is kept does not read', Object.assign(new MemoryStorage(), { getItem: () => '{"state":' })],
  ])('%s: the page starts as a new one', async (_name, storage) => {
    const p = await open(bridgeWith(() => status()), storage);
    expect(formOf(p)).toMatchObject({ pdf: '', folder: '', pages: '', languages: 'en,ch_sim', result: [] });
  });
});
