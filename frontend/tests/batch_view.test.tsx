// @vitest-environment happy-dom
// The batch view as drawn: pending list, fields, start and cancel, progress and item rows.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { BatchItem, BatchStatus, RuntimeStatus } from '../src/bridge/records';
import { CONVERSION_FAILED_SENTENCE, FAILURE_RULES, RUNTIME_FAILED_SENTENCE } from '../src/state/failure_text';
import { initialState } from '../src/state/store';
import { fileName, itemBadge, mergePending, progressPercent } from '../src/views/batch/batch_actions';
import { BatchView } from '../src/views/batch/BatchView';
import { choose, deferred, mount, typeInto, type Mounted } from './dom';

const batch = (over: Partial<BatchStatus> = {}): BatchStatus => ({ ...initialState().batch, ...over });
const item = (pdf: string, status: string, over: Partial<BatchItem> = {}): BatchItem => ({
  pdf,
  name: fileName(pdf),
  status,
  outputDir: '',
  markdown: '',
  error: '',
  ...over,
});

function bridgeWith(start: BatchStatus | null = batch()) {
  return new FakeBridge()
    .answer('GetStatus', () => ({ ...initialState().status }))
    .answer('GetLogs', () => [])
    .answer('GetBatchStatus', () => start);
}

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

async function open(bridge = bridgeWith()) {
  page = await mount('batch', BatchView, bridge);
  return page;
}

const rows = (p: Mounted) => p.$$('.list-body .row-name').map((r) => r.textContent);

describe('rules', () => {
  it.each<[string, string[], string[], string[]]>([
    ['new paths keep their order', ['a'], ['b', 'c'], ['a', 'b', 'c']],
    ['a path already there keeps its first place', ['a', 'b'], ['b', 'c', 'a'], ['a', 'b', 'c']],
    ['twice in one answer: once', [], ['x', 'y', 'x'], ['x', 'y']],
    ['exact text: case and separators differ', ['C:\\a.pdf'], ['c:\\a.pdf', 'C:/a.pdf', 'C:\\a.pdf'], ['C:\\a.pdf', 'c:\\a.pdf', 'C:/a.pdf']],
  ])('merge: %s', (_name, before, added, after) => {
    expect(mergePending(before, added)).toEqual(after);
  });

  it.each<[number, number, number, number, number]>([
    [0, 0, 0, 0, 0],
    [4, 1, 1, 1, 75],
    [3, 1, 0, 0, 100 / 3],
    [2, 2, 1, 0, 100],
  ])('total %d, done %d, failed %d, skipped %d: %d %%', (total, done, failed, skipped, percent) => {
    expect(progressPercent({ total, done, failed, skipped })).toBeCloseTo(percent, 10);
  });

  it.each([
    ['C:\\Users\\u\\论文.pdf', '论文.pdf'],
    ['/home/u/docs/a b.pdf', 'a b.pdf'],
    ['D:/mixed\\sep/x.pdf', 'x.pdf'],
    ['plain.pdf', 'plain.pdf'],
  ])('file name of %s is %s', (path, name) => {
    expect(fileName(path)).toBe(name);
  });

  it.each([
    ['pending', '等待中', 'pending'],
    ['running', '转换中', 'running'],
    ['done', '完成', 'done'],
    ['error', '失败', 'error'],
    ['canceled', '已中断', 'canceled'],
    ['skipped', '已跳过', 'skipped'],
    ['queued', 'queued', 'pending'],
    ['constructor', 'constructor', 'pending'],
  ])('status %s shows %s tinted as %s', (status, text, tint) => {
    expect(itemBadge(status)).toEqual({ text, tint });
  });
});

describe('idle: the pending list', () => {
  it('starts with the placeholder, no progress and the start button disabled', async () => {
    const p = await open();
    expect(p.text('.sheet-sub')).toBe('选择多个 PDF，一次性导出 Markdown');
    expect(p.text('.list-placeholder')).toBe('点击「添加 PDF」选择要转换的文件');
    expect(p.text('.list-head')).toBe('待处理 / 已完成状态');
    expect(p.$('[data-testid="batch-progress"]')).toBeNull();
    expect(p.button('开始批量转换').disabled).toBe(true);
    expect(p.button('清空列表').disabled).toBe(true);
    expect(p.button('清空').disabled).toBe(true);
    expect(p.text('.field-label')).toBe('PDF 文件（0 个）');
    expect((p.$('#batch-output') as HTMLInputElement).placeholder).toBe('留空则各自输出到原 PDF 所在目录');
  });

  it('adds from two dialogs without duplicates, removes by position, clears', async () => {
    const answers = [['/d/a.pdf', 'C:\\d\\b.pdf', '/d/a.pdf'], ['C:\\d\\b.pdf', '/d/c.pdf'], [], null];
    const bridge = bridgeWith().answer('PickPDFs', () => answers.shift() ?? null);
    const p = await open(bridge);
    for (let i = 0; i < 4; i++) {
      p.button('添加 PDF').click();
      await p.settle();
    }
    expect(rows(p)).toEqual(['a.pdf', 'b.pdf', 'c.pdf']);
    expect(p.$$('.pending-row .row-sub').map((r) => r.textContent)).toEqual(['/d/a.pdf', 'C:\\d\\b.pdf', '/d/c.pdf']);
    expect(p.$$('.pending-row .row-name').map((r) => r.getAttribute('title'))).toEqual(['/d/a.pdf', 'C:\\d\\b.pdf', '/d/c.pdf']);
    expect(p.text('.field-label')).toBe('PDF 文件（3 个）');
    expect(p.button('开始批量转换').disabled).toBe(false);

    const removes = p.$$<HTMLButtonElement>('.pending-row .remove');
    expect(removes.map((b) => `${b.textContent}/${b.title}`)).toEqual(['×/移除', '×/移除', '×/移除']);
    removes[1].click();
    await p.settle();
    expect(p.store.state.pendingList).toEqual(['/d/a.pdf', '/d/c.pdf']);

    p.button('清空列表').click();
    await p.settle();
    expect(p.text('.list-placeholder')).toBe('点击「添加 PDF」选择要转换的文件');
    expect(p.button('开始批量转换').disabled).toBe(true);
  });

  it.each([
    ['PickPDFs', '添加 PDF'],
    ['PickOutputFolder', '选择'],
  ] as const)('a failed %s shows its text', async (method, label) => {
    const p = await open(bridgeWith().fail(method, '{"message":"dialog failed"}'));
    p.button(label).click();
    await p.settle();
    expect(p.text('.error-box')).toBe('dialog failed');
  });

  it('the output folder: picked, typed, cleared', async () => {
    const bridge = bridgeWith().answer('PickOutputFolder', () => '/out');
    const p = await open(bridge);
    p.button('选择').click();
    await p.settle();
    expect((p.$('#batch-output') as HTMLInputElement).value).toBe('/out');
    expect(p.button('清空').disabled).toBe(false);
    p.button('清空').click();
    await p.settle();
    expect(p.store.state.batchOutputRoot).toBe('');
    expect(p.button('清空').disabled).toBe(true);
  });
});

describe('start and cancel', () => {
  async function withPending(bridge: FakeBridge) {
    bridge.answer('PickPDFs', () => ['/d/a.pdf', '/d/b.pdf']);
    const p = await open(bridge);
    p.button('添加 PDF').click();
    await p.settle();
    return p;
  }

  it('starts with the pending list, the trimmed output root and the languages; clears the error', async () => {
    const bridge = bridgeWith().answer('StartBatchConvert', (pdfs, root, langs) =>
      batch({ running: true, total: pdfs.length, items: pdfs.map((f) => item(f, 'pending')), outputRoot: root, languages: langs }),
    );
    const p = await withPending(bridge);
    typeInto(p.$('#batch-output') as HTMLInputElement, '  /out ');
    choose(p.$('.language-select') as HTMLSelectElement, 'en');
    p.store.set({ errorText: 'earlier' });
    await p.settle();
    p.button('开始批量转换').click();
    await p.settle();
    expect(bridge.calls.find((c) => c.method === 'StartBatchConvert')?.args).toEqual([['/d/a.pdf', '/d/b.pdf'], '/out', 'en']);
    expect(p.$('.error-box')).toBeNull();
    expect(p.text('.sheet-sub')).toBe('正在处理第 1 / 2 个');
    expect(p.store.state.pendingList).toEqual(['/d/a.pdf', '/d/b.pdf']);
  });

  it('a refused start shows the service text', async () => {
    const bridge = bridgeWith().fail('StartBatchConvert', '已有批量任务正在运行');
    const p = await withPending(bridge);
    p.button('开始批量转换').click();
    await p.settle();
    expect(p.text('.error-box')).toBe('已有批量任务正在运行');
  });

  it('while running every field is disabled; cancelling reads 正在中断... until the service says it stopped', async () => {
    const cancelAnswer = deferred<BatchStatus>();
    const bridge = bridgeWith(batch({ running: true, total: 3, current: 0, items: [item('/d/a.pdf', 'running'), item('/d/b.pdf', 'pending'), item('/d/c.pdf', 'pending')] }))
      .answer('CancelBatch', () => cancelAnswer.promise);
    const p = await open(bridge);
    expect(p.$$('button').filter((b) => b.textContent === '开始批量转换')).toEqual([]);
    for (const label of ['添加 PDF', '选择']) expect(p.button(label).disabled).toBe(true);
    expect((p.$('#batch-output') as HTMLInputElement).disabled).toBe(true);
    expect((p.$('.language-select') as HTMLSelectElement).disabled).toBe(true);
    expect(p.button('命令日志').disabled).toBe(false);

    const cancel = p.button('中断任务');
    expect(cancel.className).toContain('danger');
    cancel.click();
    await p.settle();
    expect(p.button('正在中断...').disabled).toBe(true);
    p.button('正在中断...').click();
    expect(bridge.methodsCalled().filter((m) => m === 'CancelBatch')).toHaveLength(1);

    cancelAnswer.resolve(batch({ running: true, canceled: true, total: 3, items: [item('/d/a.pdf', 'running'), item('/d/b.pdf', 'pending'), item('/d/c.pdf', 'pending')] }));
    await p.settle();
    expect(p.button('正在中断...').disabled).toBe(true);

    bridge.emit(
      'batch:update',
      batch({
        running: false,
        canceled: true,
        total: 3,
        skipped: 2,
        failed: 1,
        items: [item('/d/a.pdf', 'canceled', { error: '已中断' }), item('/d/b.pdf', 'skipped'), item('/d/c.pdf', 'skipped')],
        message: '批量转换已中断',
      }),
    );
    await p.settle();
    expect(p.$$('button').filter((b) => /中断/.test(b.textContent ?? ''))).toEqual([]);
    expect(p.text('.sheet-sub')).toBe('上次任务：成功 0 / 失败 1 / 跳过 2');
    expect(p.button('添加 PDF').disabled).toBe(false);
  });

  it('a start answer that arrives after a newer batch:update does not put the older state back', async () => {
    const startAnswer = deferred<BatchStatus>();
    const bridge = bridgeWith().answer('StartBatchConvert', () => startAnswer.promise);
    const p = await withPending(bridge);
    p.button('开始批量转换').click();
    await p.settle();
    const pending = [item('/d/a.pdf', 'pending'), item('/d/b.pdf', 'pending')];
    // The worker's first step is published before the call's own answer reaches the page.
    bridge.emit('batch:update', batch({ running: true, total: 2, items: pending, message: '正在检查运行环境...' }));
    startAnswer.resolve(batch({ running: true, total: 2, items: pending, message: '等待开始...' }));
    await p.settle();
    expect(p.store.state.batch.message).toBe('正在检查运行环境...');
  });

  it('a failed cancel is ignored and the button comes back', async () => {
    const bridge = bridgeWith(batch({ running: true, total: 1, items: [item('/d/a.pdf', 'running')] })).fail('CancelBatch', 'x');
    const p = await open(bridge);
    p.button('中断任务').click();
    await p.settle();
    expect(p.button('中断任务').disabled).toBe(false);
    expect(p.$('.error-box')).toBeNull();
  });
});

describe('progress and item rows', () => {
  it('4 items, 1 done, 1 failed, 1 skipped: 75 %, rows with their badges, tints and sub-lines', async () => {
    const state = batch({
      running: false,
      total: 4,
      done: 1,
      failed: 1,
      skipped: 1,
      message: '批量转换完成：成功 1，失败 1，跳过 1',
      items: [
        item('/d/a.pdf', 'done', { outputDir: '/d/a', markdown: '/d/a/a.md' }),
        item('/d/b.pdf', 'error', { outputDir: '/d/b', error: 'p2t predict failed: exit status 1' }),
        item('/d/c.pdf', 'skipped', { name: '' }),
        item('/d/d.pdf', 'odd'),
      ],
    });
    const p = await open(bridgeWith(state));
    expect(p.$('.bar-fill')!.style.width).toBe('75%');
    expect(p.$('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('75');
    expect(p.text('.batch-message')).toBe('批量转换完成：成功 1，失败 1，跳过 1');
    const drawn = p.$$('.item-row').map((r) => ({
      name: r.querySelector('.row-name')!.textContent,
      tooltip: r.querySelector('.row-name')!.getAttribute('title'),
      sub: r.querySelector('.row-sub')!.textContent,
      error: r.querySelector('.row-error')?.textContent ?? null,
      sentence: r.querySelector('.row-sentence')?.textContent ?? null,
      badge: r.querySelector('.status-badge')!.textContent,
      tint: r.className.replace('row item-row ', ''),
    }));
    expect(drawn).toEqual([
      { name: 'a.pdf', tooltip: '/d/a.pdf', sub: '/d/a/a.md', error: null, sentence: null, badge: '完成', tint: 'tint-done' },
      // A failed file wrote nothing: its row names the PDF, not the folder it would have written.
      {
        name: 'b.pdf',
        tooltip: '/d/b.pdf',
        sub: '/d/b.pdf',
        error: 'p2t predict failed: exit status 1',
        sentence: CONVERSION_FAILED_SENTENCE,
        badge: '失败',
        tint: 'tint-error',
      },
      { name: '/d/c.pdf', tooltip: '/d/c.pdf', sub: '/d/c.pdf', error: null, sentence: null, badge: '已跳过', tint: 'tint-skipped' },
      { name: 'd.pdf', tooltip: '/d/d.pdf', sub: '/d/d.pdf', error: null, sentence: null, badge: 'odd', tint: 'tint-pending' },
    ]);
  });

  it('an empty message shows —; a finished batch gives way to a new pending list with its remove buttons', async () => {
    const bridge = bridgeWith(batch({ total: 1, done: 1, items: [item('/d/a.pdf', 'done')] })).answer('PickPDFs', () => ['/d/new.pdf']);
    const p = await open(bridge);
    expect(p.text('.batch-message')).toBe('—');
    expect(rows(p)).toEqual(['a.pdf']);
    p.button('添加 PDF').click();
    await p.settle();
    expect(rows(p)).toEqual(['new.pdf']);
    expect(p.$$('.pending-row .remove').length).toBe(1);
    expect(p.text('.field-label')).toBe('PDF 文件（1 个）');
    expect(p.button('开始批量转换').disabled).toBe(false);
  });

  it('a finished batch keeps its rows while the pending list is the one it started with, until an edit', async () => {
    const picks = [['/d/a.pdf', '/d/b.pdf'], ['/d/c.pdf']];
    const done = batch({ total: 2, done: 2, items: [item('/d/a.pdf', 'done'), item('/d/b.pdf', 'done')] });
    const bridge = bridgeWith(null)
      .answer('PickPDFs', () => picks.shift() ?? [])
      .answer('StartBatchConvert', () => batch({ running: true, total: 2, items: [item('/d/a.pdf', 'running'), item('/d/b.pdf', 'pending')] }));
    const p = await open(bridge);
    p.button('添加 PDF').click();
    await p.settle();
    p.button('开始批量转换').click();
    await p.settle();
    bridge.emit('batch:update', done);
    await p.settle();
    expect(rows(p)).toEqual(['a.pdf', 'b.pdf']);
    expect(p.$$('.pending-row').length).toBe(0);
    p.button('添加 PDF').click();
    await p.settle();
    expect(rows(p)).toEqual(['a.pdf', 'b.pdf', 'c.pdf']);
    expect(p.$$('.pending-row .remove').length).toBe(3);
  });

  it('follows the running row when current moves, and only then', async () => {
    const spy = vi.spyOn(HTMLElement.prototype, 'scrollIntoView').mockImplementation(function () {});
    try {
      const items = (running: number) => ['a', 'b', 'c'].map((n, i) => item(`/d/${n}.pdf`, i < running ? 'done' : i === running ? 'running' : 'pending'));
      const bridge = bridgeWith(null);
      const p = await open(bridge);
      bridge.emit('batch:update', batch({ running: true, total: 3, current: 0, items: items(0) }));
      await p.settle();
      spy.mockClear();
      bridge.emit('batch:update', batch({ running: true, total: 3, current: 1, items: items(1) }));
      await p.settle();
      expect(spy).toHaveBeenCalledTimes(1);
      expect((spy.mock.contexts[0] as HTMLElement).querySelector('.row-name')!.textContent).toBe('b.pdf');
      bridge.emit('batch:update', batch({ running: true, total: 3, current: 1, items: items(1), message: '正在转换 b.pdf' }));
      await p.settle();
      expect(spy).toHaveBeenCalledTimes(1);
    } finally {
      spy.mockRestore();
    }
  });

  it('a flood of batch updates draws once per frame with the last one', async () => {
    const bridge = bridgeWith(null);
    const p = await open(bridge);
    const before = p.clock.requested;
    for (let i = 0; i < 200; i++) bridge.emit('batch:update', batch({ running: true, total: 200, current: i, done: i }));
    expect(p.clock.requested - before).toBe(1);
    await p.settle();
    expect(p.text('.sheet-sub')).toBe('正在处理第 200 / 200 个');
  });
});

describe('what a finished batch says, and the list after it', () => {
  it.each<[string, () => RuntimeStatus | Promise<RuntimeStatus>]>([
    ['the service reports a last error', () => ({ ...initialState().status, lastError: 'python.exe not found' })],
    ['the status call fails', () => Promise.reject(new Error('status failed'))],
  ])('a window just opened shows only batch matters: %s', async (_name, answer) => {
    const bridge = bridgeWith().answer('GetStatus', answer);
    const p = await open(bridge);
    expect(p.$('[role="alert"]')).toBeNull();
    // Nor later, when a recognition fails in the main window.
    bridge.emit('ocr:result', { text: '', raw: '', imagePath: '', imageDataUrl: '', error: 'python.exe not found' });
    await p.settle();
    expect(p.$('[role="alert"]')).toBeNull();
  });

  const ended = (over: Partial<BatchStatus>) => batch({ total: 4, items: ['a', 'b', 'c', 'd'].map((n) => item(`/d/${n}.pdf`, 'done')), ...over });
  it.each<[string, BatchStatus, string]>([
    ['all done', ended({ done: 4 }), 'bar ended-done'],
    ['done with files skipped as converted', ended({ done: 2, skipped: 2 }), 'bar ended-done'],
    ['some failed', ended({ done: 3, failed: 1 }), 'bar ended-partial'],
    ['all failed', ended({ failed: 4 }), 'bar ended-failed'],
    ['interrupted', ended({ done: 1, skipped: 3, canceled: true }), 'bar ended-canceled'],
    ['still running', ended({ running: true, done: 1 }), 'bar'],
  ])('the bar of a batch %s', async (_name, state, expected) => {
    const p = await open(bridgeWith(state));
    expect(p.$('.bar')!.className).toBe(expected);
  });

  const rule = (name: string) => FAILURE_RULES.find((r) => r.name === name)!.sentence;
  it('each failed row has a sentence over its exact error, and names its PDF', async () => {
    const errors = [
      'p2t predict failed: exit status 2\nError: cannot parse a.pdf',
      'deadline exceeded',
      "FileNotFoundError: [Errno 2] No such file or directory: '/m/mfd-onnx/mfd.onnx'",
    ];
    const state = batch({
      total: 4,
      done: 1,
      failed: 3,
      items: [
        ...errors.map((error, i) => item(`/d/f${i}.pdf`, 'error', { outputDir: `/d/f${i}`, error })),
        item('/d/ok.pdf', 'done', { outputDir: '/d/ok', markdown: '/d/ok/ok.md' }),
      ],
    });
    const p = await open(bridgeWith(state));
    const drawn = p.$$('.item-row').map((r) => [
      r.querySelector('.row-sub')!.textContent,
      r.querySelector('.row-sentence')?.textContent ?? null,
      r.querySelector('.row-error')?.textContent ?? null,
    ]);
    expect(drawn).toEqual([
      ['/d/f0.pdf', CONVERSION_FAILED_SENTENCE, errors[0]],
      ['/d/f1.pdf', rule('network time-out'), errors[1]],
      ['/d/f2.pdf', rule('models missing'), errors[2]],
      ['/d/ok/ok.md', null, null],
    ]);
    expect(p.$('[data-testid="batch-failure"]')).toBeNull();
  });

  it.each<[string, string, string]>([
    ['a failure no rule knows', 'python.exe not found', RUNTIME_FAILED_SENTENCE],
    ['a failure a rule knows', 'GET "https://pypi.example/simple/pix2text/": Could not resolve host: pypi.example', rule('network unreachable')],
  ])('a runtime that could not be made ready is said once, above the list: %s', async (_name, error, sentence) => {
    const message = `运行环境准备失败: ${error}`;
    const state = batch({ total: 3, failed: 3, message, items: ['a', 'b', 'c'].map((n) => item(`/d/${n}.pdf`, 'error', { error })) });
    const p = await open(bridgeWith(state));
    const said = p.$$('[data-testid="batch-failure"]');
    expect(said.map((e) => [e.querySelector('.error-sentence')!.textContent, e.querySelector('.error-box')!.textContent])).toEqual([[sentence, message]]);
    expect(p.$('.batch-message')).toBeNull();
    expect(p.$$('.item-row .status-badge').map((b) => b.textContent)).toEqual(['失败', '失败', '失败']);
    expect(p.$$('.item-row .row-error, .item-row .row-sentence')).toEqual([]);
    // Between it and the list, nothing else repeats the error.
    expect(p.root.textContent!.split(error).length - 1).toBe(1);
  });

  const finishedBatch = batch({ total: 2, done: 1, failed: 1, message: '批量任务完成（成功 1 / 失败 1，共 2 个）', items: [item('/d/a.pdf', 'done'), item('/d/b.pdf', 'error', { error: 'x' })] });
  const cleanWindow = (p: Mounted) => ({
    rows: p.$$('.item-row').length,
    progress: p.$('[data-testid="batch-progress"]') !== null,
    sub: p.text('.sheet-sub'),
  });
  const clean = { rows: 0, progress: false, sub: '选择多个 PDF，一次性导出 Markdown' };

  it('清空列表 after a finished batch empties the window and leaves it usable; the next batch shows', async () => {
    const bridge = bridgeWith(finishedBatch)
      .answer('PickPDFs', () => ['/d/c.pdf'])
      .answer('StartBatchConvert', () => batch({ running: true, total: 1, items: [item('/d/c.pdf', 'running')] }));
    const p = await open(bridge);
    expect(p.button('清空列表').disabled).toBe(false);
    p.button('清空列表').click();
    await p.settle();
    expect(cleanWindow(p)).toEqual(clean);
    expect(p.text('.list-placeholder')).toBe('点击「添加 PDF」选择要转换的文件');
    expect(p.button('添加 PDF').disabled).toBe(false);
    expect(p.button('清空列表').disabled).toBe(true);

    p.button('添加 PDF').click();
    await p.settle();
    expect(rows(p)).toEqual(['c.pdf']);
    expect(cleanWindow(p)).toEqual({ ...clean, rows: 0 });
    p.button('开始批量转换').click();
    await p.settle();
    expect(cleanWindow(p)).toEqual({ rows: 1, progress: true, sub: '正在处理第 1 / 1 个' });
  });

  it('a new list after a finished batch starts clean, also once its files are removed again', async () => {
    const p = await open(bridgeWith(finishedBatch).answer('PickPDFs', () => ['/d/c.pdf']));
    p.store.set({ batchProgress: { scope: 'batch', running: false, pagesDone: 4, pagesTotal: 4, pagesKnown: true, startedAt: 0, estimatedEndAt: 0, secondsPerPage: 1 } });
    await p.settle();
    expect(cleanWindow(p)).toEqual({ rows: 2, progress: true, sub: '上次任务：成功 1 / 失败 1 / 跳过 0' });
    expect(p.$('[data-testid="batch-pages"]')).not.toBeNull();
    p.button('添加 PDF').click();
    await p.settle();
    expect(cleanWindow(p)).toEqual(clean);
    expect(p.$('[data-testid="batch-pages"]')).toBeNull();
    expect(rows(p)).toEqual(['c.pdf']);
    (p.$('.pending-row .remove') as HTMLButtonElement).click();
    await p.settle();
    expect(cleanWindow(p)).toEqual(clean);
    expect(p.$('.list-placeholder')).not.toBeNull();
  });
});
