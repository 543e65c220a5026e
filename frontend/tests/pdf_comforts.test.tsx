// @vitest-environment happy-dom
// The PDF comforts in the pages: dropped files, the skip option, the unfinished batch offered again,
// opening finished rows, and pages and time said in words.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { BatchStatus, PdfProgress } from '../src/bridge/records';
import { initialState } from '../src/state/store';
import { BatchView } from '../src/views/batch/BatchView';
import { duration, progressParts } from '../src/views/common/progress_text';
import { mount, type Mounted } from './dom';

const batch = (over: Partial<BatchStatus> = {}): BatchStatus => ({ ...initialState().batch, ...over });

function bridgeWith(offer: unknown = null) {
  return new FakeBridge()
    .answer('GetStatus', () => ({ ...initialState().status }))
    .answer('GetLogs', () => [])
    .answer('GetBatchStatus', () => batch())
    .answer('GetInterruptedBatch', () => offer as never);
}

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const pendingPaths = (p: Mounted) => p.$$('.pending-row .row-sub').map((r) => r.textContent);

describe('words for progress', () => {
  it.each<[number, string]>([
    [0, '0秒'],
    [44_600, '45秒'],
    [65_000, '1分5秒'],
    [3_607_000, '1小时0分7秒'],
    [-5_000, '0秒'],
  ])('%d ms: %s', (ms, text) => {
    expect(duration(ms)).toBe(text);
  });

  const p = (over: Partial<PdfProgress>): PdfProgress => ({
    scope: 'batch',
    running: true,
    pagesDone: 3,
    pagesTotal: 10,
    pagesKnown: true,
    startedAt: 1_000_000,
    estimatedEndAt: 0,
    secondsPerPage: 0,
    ...over,
  });
  it.each<[string, PdfProgress | null, string[]]>([
    ['nothing yet', null, []],
    ['batch, no estimate', p({}), ['页数 3 / 10', '已用 1分5秒']],
    ['batch with an estimate', p({ estimatedEndAt: 1_065_000 + 30_000 }), ['页数 3 / 10', '已用 1分5秒', '预计还需约 30秒（估计）']],
    ['estimate run out', p({ estimatedEndAt: 1_060_000 }), ['页数 3 / 10', '已用 1分5秒', '预计即将完成（估计）']],
    ['single', p({ scope: 'single', pagesDone: 0, pagesTotal: 2 }), ['共 2 页', '已用 1分5秒']],
    ['pages unknown', p({ pagesKnown: false, estimatedEndAt: 2_000_000 }), ['已用 1分5秒']],
    ['finished', p({ running: false, pagesDone: 10 }), ['页数 10 / 10']],
  ])('%s', (_name, progress, parts) => {
    expect(progressParts(progress, 1_065_000)).toEqual(parts);
  });
});

describe('batch window', () => {
  it('dropped PDFs join the pending list once, each "待转换"; a drop meant for the main window or during a run is not taken', async () => {
    const bridge = bridgeWith();
    page = await mount('batch', BatchView, bridge);
    bridge.emit('files:dropped', { view: 'batch', pdfs: ['/d/a.pdf', '/d/b.pdf'], refused: '' });
    bridge.emit('files:dropped', { view: 'batch', pdfs: ['/d/b.pdf', '/d/c.pdf'], refused: '只能拖入 PDF 文件，已忽略 1 项' });
    bridge.emit('files:dropped', { view: 'main', pdfs: ['/d/main.pdf'], refused: '' });
    await page.settle();
    expect(pendingPaths(page)).toEqual(['/d/a.pdf', '/d/b.pdf', '/d/c.pdf']);
    expect(page.$$('.pending-row .status-badge').map((b) => b.textContent)).toEqual(['待转换', '待转换', '待转换']);
    expect(page.text('.error-box')).toBe('只能拖入 PDF 文件，已忽略 1 项');

    bridge.emit('batch:update', batch({ running: true, total: 1 }));
    bridge.emit('files:dropped', { view: 'batch', pdfs: ['/d/late.pdf'], refused: '' });
    await page.settle();
    expect(page.store.state.pendingList).toEqual(['/d/a.pdf', '/d/b.pdf', '/d/c.pdf']);
  });

  it.each([
    [false, 'StartBatchConvert'],
    [true, 'StartBatchConvertSkippingConverted'],
  ])('the skip option %s starts with %s', async (skip, method) => {
    const bridge = bridgeWith().answer('StartBatchConvert', () => batch()).answer('StartBatchConvertSkippingConverted', () => batch());
    page = await mount('batch', BatchView, bridge);
    bridge.emit('files:dropped', { view: 'batch', pdfs: ['/d/a.pdf'], refused: '' });
    await page.settle();
    const box = page.$('.field-skip input') as HTMLInputElement;
    if (skip) box.click();
    await page.settle();
    page.button('开始批量转换').click();
    await page.settle();
    expect(bridge.calls.filter((c) => c.method.startsWith('StartBatch')).map((c) => [c.method, c.args])).toEqual([[method, [['/d/a.pdf'], '', 'en,ch_sim']]]);
  });

  it('an unfinished batch is offered; "继续转换" starts its files with their settings, "放弃" forgets it', async () => {
    const offer = { pdfs: ['/d/two.pdf', '/d/three.pdf'], outputRoot: '/out', languages: 'ch_sim', skipConverted: true };
    let bridge = bridgeWith(offer).answer('StartBatchConvertSkippingConverted', () => batch({ running: true, total: 2 }));
    page = await mount('batch', BatchView, bridge);
    expect(page.text('[data-testid=resume-offer] span')).toBe('上次的批量任务没有完成，还剩 2 个文件');
    page.button('继续转换').click();
    await page.settle();
    expect(bridge.calls.find((c) => c.method === 'StartBatchConvertSkippingConverted')?.args).toEqual([offer.pdfs, '/out', 'ch_sim']);
    expect(page.$('[data-testid=resume-offer]')).toBeNull();
    page.unmount();

    bridge = bridgeWith(offer).answer('DiscardInterruptedBatch', () => null);
    page = await mount('batch', BatchView, bridge);
    page.button('放弃').click();
    await page.settle();
    expect(bridge.methodsCalled()).toContain('DiscardInterruptedBatch');
    expect(page.$('[data-testid=resume-offer]')).toBeNull();
    expect(page.store.state.pendingList).toEqual([]);
  });

  it('finished rows open their folder and Markdown; others have no such buttons; a refusal shows', async () => {
    const bridge = bridgeWith().fail('OpenMarkdown', '只能打开本次转换的 Markdown 文件').answer('OpenOutputFolder', () => null);
    page = await mount('batch', BatchView, bridge);
    const done = { pdf: '/d/a.pdf', name: 'a.pdf', status: 'done', outputDir: '/d/a', markdown: '/d/a/a.md', error: '' };
    const failed = { ...done, pdf: '/d/b.pdf', name: 'b.pdf', status: 'error', outputDir: '/d/b', error: 'p2t predict failed' };
    bridge.emit('batch:update', batch({ total: 2, done: 1, failed: 1, items: [done, failed] }));
    await page.settle();
    expect(page.$$('.item-row').map((r) => r.querySelectorAll('.row-actions button').length)).toEqual([2, 0]);
    page.button('打开文件夹').click();
    page.button('打开 Markdown').click();
    await page.settle();
    expect(bridge.calls.filter((c) => c.method.startsWith('Open')).map((c) => [c.method, c.args])).toEqual([
      ['OpenOutputFolder', ['/d/a']],
      ['OpenMarkdown', ['/d/a/a.md']],
    ]);
    expect(page.text('.error-box')).toBe('只能打开本次转换的 Markdown 文件');
  });
});
