// @vitest-environment happy-dom
// The history panel of the main view: listing, search, copy again, open, delete, clear all, and
// results arriving from recognitions while the panel shows.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { HistoryEntry } from '../src/bridge/records';
import { BridgeError } from '../src/bridge/types';
import { initialState } from '../src/state/store';
import { historyCopyText, HistoryModel } from '../src/views/main/history_model';
import { MainView } from '../src/views/main/MainView';
import { deferred, mount, typeInto, type Mounted } from './dom';

const entry = (id: number, text: string, over: Partial<HistoryEntry> = {}): HistoryEntry => ({
  id,
  time: '2026-12-16T09:05:07+08:00',
  text,
  raw: `{"results": "${text}"}`,
  imagePath: `/data/clipboard/clipboard_${id}.png`,
  thumbnailDataUrl: 'data:image/png;base64,iVBORw0KGgo=',
  ...over,
});

// A service holding `rows`, newest first, searched as the core does (case-blind for ASCII).
function serviceWith(rows: HistoryEntry[]) {
  const bridge = new FakeBridge()
    .answer('GetStatus', () => ({ ...initialState().status, appVersion: '0.2.3' }))
    .answer('GetLogs', () => [])
    .answer('GetHistory', (q) => rows.filter((r) => r.text.toLowerCase().includes(q.toLowerCase())))
    .answer('CopyHistoryText', () => null)
    .answer('OpenHistoryImage', () => null)
    .answer('DeleteHistoryEntry', (id) => {
      const i = rows.findIndex((r) => r.id === id);
      if (i < 0) throw new BridgeError(`历史记录中没有这一条（${id}）`);
      rows.splice(i, 1);
      return null;
    })
    .answer('ClearHistory', () => {
      rows.length = 0;
      return null;
    });
  return bridge;
}

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const shown = (p: Mounted) => p.$$('.history-item .history-text').map((e) => e.textContent);
const rowButton = (p: Mounted, id: number, text: string) =>
  [...p.$$(`.history-item[data-id="${id}"] button`)].find((b) => b.textContent === text) as HTMLButtonElement;
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe('history panel', () => {
  it('lists the newest entries with their time, thumbnail and text; says so when there are none', async () => {
    page = await mount('main', MainView, serviceWith([entry(2, '\\frac{a}{b}'), entry(1, 'x^2', { thumbnailDataUrl: '' })]));
    expect(shown(page)).toEqual(['\\frac{a}{b}', 'x^2']);
    expect(page.text('.history-panel .panel-sub')).toBe('最近 2 条');
    expect(page.$$('.history-item img').length).toBe(1);
    expect(page.text('.history-item .history-time')).toBe('12/16 09:05');

    page.unmount();
    page = await mount('main', MainView, serviceWith([]));
    expect(page.text('.history-empty')).toBe('还没有识别记录');
    expect(page.button('清空全部').disabled).toBe(true);
  });

  it('searches after a pause in typing, and says when nothing matches', async () => {
    const bridge = serviceWith([entry(3, '\\FRAC{1}{2}'), entry(2, 'E = mc^2'), entry(1, '\\frac{a}{b}')]);
    page = await mount('main', MainView, bridge);
    typeInto(page.$('.history-search') as HTMLInputElement, 'f');
    typeInto(page.$('.history-search') as HTMLInputElement, 'frac');
    await wait(300);
    await page.settle();
    expect(bridge.calls.filter((c) => c.method === 'GetHistory').map((c) => c.args[0])).toEqual(['', 'frac']);
    expect(shown(page)).toEqual(['\\FRAC{1}{2}', '\\frac{a}{b}']);
    expect(page.text('.history-panel .panel-sub')).toBe('找到 2 条');

    typeInto(page.$('.history-search') as HTMLInputElement, 'nothing');
    await wait(300);
    await page.settle();
    expect(page.text('.history-empty')).toBe('没有找到匹配的记录');
  });

  it('an answer to an older search never replaces a newer one', async () => {
    const slow = deferred<HistoryEntry[]>();
    const bridge = new FakeBridge().answer('GetHistory', (q) => (q === 'old' ? slow.promise : [entry(9, 'new match')]));
    const model = new HistoryModel(bridge);
    const older = model.search('old');
    await model.search('new');
    slow.resolve([entry(1, 'old match')]);
    await older;
    expect(model.state.entries.map((e) => e.text)).toEqual(['new match']);
    expect(model.state.shownQuery).toBe('new');
  });

  it('copies the text again, opens the image, deletes one', async () => {
    const bridge = serviceWith([entry(2, 'y = 2'), entry(1, 'x^2')]);
    page = await mount('main', MainView, bridge);
    rowButton(page, 1, '复制').click();
    await page.settle();
    expect(bridge.calls.find((c) => c.method === 'CopyHistoryText')?.args).toEqual([historyCopyText(entry(1, 'x^2'))]);
    expect(historyCopyText(entry(1, 'x^2'))).toBe('x^2');
    expect(rowButton(page, 1, '已复制')).toBeTruthy();

    rowButton(page, 2, '打开图片').click();
    await page.settle();
    expect(bridge.calls.find((c) => c.method === 'OpenHistoryImage')?.args).toEqual([2]);

    rowButton(page, 2, '删除').click();
    await page.settle();
    expect(shown(page)).toEqual(['x^2']);
  });

  it('a failed action shows its error in the panel, and the list is asked for again', async () => {
    const bridge = serviceWith([entry(1, 'x^2')]).fail('OpenHistoryImage', '图片文件已不存在: /data/clipboard/clipboard_1.png');
    page = await mount('main', MainView, bridge);
    rowButton(page, 1, '打开图片').click();
    await page.settle();
    expect(page.text('.history-error')).toBe('图片文件已不存在: /data/clipboard/clipboard_1.png');

    bridge.fail('DeleteHistoryEntry', 'database is locked');
    const before = bridge.methodsCalled().filter((m) => m === 'GetHistory').length;
    rowButton(page, 1, '删除').click();
    await page.settle();
    expect(page.text('.history-error')).toBe('database is locked');
    expect(bridge.methodsCalled().filter((m) => m === 'GetHistory').length).toBe(before + 1);
    expect(shown(page)).toEqual(['x^2']);
  });

  it('clearing all asks to confirm first', async () => {
    const bridge = serviceWith([entry(2, 'a'), entry(1, 'b')]);
    page = await mount('main', MainView, bridge);
    page.button('清空全部').click();
    await page.settle();
    page.button('取消').click();
    await page.settle();
    expect(bridge.methodsCalled()).not.toContain('ClearHistory');
    page.button('清空全部').click();
    await page.settle();
    page.button('确认清空').click();
    await page.settle();
    expect(bridge.methodsCalled()).toContain('ClearHistory');
    expect(page.text('.history-empty')).toBe('还没有识别记录');
  });

  it('a new result goes on top; during a search the list is asked for again', async () => {
    const rows = [entry(1, 'x^2')];
    const bridge = serviceWith(rows);
    page = await mount('main', MainView, bridge);
    rows.unshift(entry(2, 'y^2'));
    bridge.emit('history:added', entry(2, 'y^2'));
    await page.settle();
    expect(shown(page)).toEqual(['y^2', 'x^2']);

    typeInto(page.$('.history-search') as HTMLInputElement, 'x');
    await wait(300);
    await page.settle();
    expect(shown(page)).toEqual(['x^2']);
    rows.unshift(entry(3, 'x + y'));
    bridge.emit('history:added', entry(3, 'x + y'));
    await page.settle();
    expect(shown(page)).toEqual(['x + y', 'x^2']);
  });
});
