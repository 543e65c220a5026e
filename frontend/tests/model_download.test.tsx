// @vitest-environment happy-dom
// The first-run model fetch on the main page: the figures in words, the bar in the runtime modal, the
// notice for a fetch the page did not start, the failure with its two ways on, a cancelled dialog,
// and a flood of progress events.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { ModelProgress, RuntimeStatus, TaskUpdate } from '../src/bridge/records';
import { withTask } from '../src/state/actions';
import { initialState } from '../src/state/store';
import { MainView } from '../src/views/main/MainView';
import { modelFileLine, modelProgressFraction, modelProgressLine, timeLeft } from '../src/views/main/model_progress_text';
import { deferred, mount, type Mounted } from './dom';
import { status } from './helpers';

const MIB = 1048576;
const FETCHING = '正在下载 Pix2Text 模型（首次较慢，详见命令日志）...';
const ALL_SOURCES_FAILED = [
  'Pix2Text 模型下载失败: 所有下载源均不可用',
  'http://127.0.0.1:9/models/mfd/mfd.onnx: Couldn\'t connect to server',
  'http://127.0.0.1:18931/mirror/mfd/mfd.onnx: HTTP 404',
  'http://127.0.0.1:18932/models/mfd/mfd.onnx: SHA-256 不符',
].join('\n');

const task = (kind: string, st: string, message: string): TaskUpdate => ({ kind, status: st, message });

const progress = (over: Partial<ModelProgress> = {}): ModelProgress => ({
  phase: 'fetch',
  file: 2,
  files: 5,
  name: 'breezedeus/pix2text-mfd/mfd-v20240618.onnx',
  doneBytes: 12.34 * MIB,
  totalBytes: 80 * MIB,
  bytesPerSecond: 1.5 * MIB,
  secondsLeft: 37,
  source: '127.0.0.1:18931',
  ...over,
});

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

function bridgeWith(st: () => RuntimeStatus = () => status()) {
  return new FakeBridge().answer('GetStatus', st).answer('GetLogs', () => []);
}

async function open(bridge: FakeBridge) {
  page = await mount('main', MainView, bridge);
  return page;
}

describe('the figures in words', () => {
  it.each<[string, Partial<ModelProgress>, string]>([
    ['a fetch with everything known', {}, '第 2/5 个文件 · 12.3/80.0 MB · 1.5 MB/s · 剩余 37s'],
    // 1,500,000 bytes are 1.4 MB of 1,048,576 bytes, not 1.5.
    ['megabytes of 1,048,576 bytes', { doneBytes: 1_500_000, totalBytes: 10_000_000, bytesPerSecond: 1_500_000 }, '第 2/5 个文件 · 1.4/9.5 MB · 1.4 MB/s · 剩余 37s'],
    ['time left unknown is left out', { secondsLeft: -1 }, '第 2/5 个文件 · 12.3/80.0 MB · 1.5 MB/s'],
    ['a stalled fetch shows its speed of 0', { bytesPerSecond: 0, secondsLeft: -1 }, '第 2/5 个文件 · 12.3/80.0 MB · 0.0 MB/s'],
    ['the first file of one', { file: 1, files: 1, doneBytes: 0, totalBytes: 0.05 * MIB }, '第 1/1 个文件 · 0.0/0.1 MB · 1.5 MB/s · 剩余 37s'],
    ['the last file done', { file: 5, doneBytes: 80 * MIB, secondsLeft: 0 }, '第 5/5 个文件 · 80.0/80.0 MB · 1.5 MB/s · 剩余 0s'],
    ['a size the source did not say', { totalBytes: 0, secondsLeft: -1 }, '第 2/5 个文件 · 12.3 MB · 1.5 MB/s'],
    ['an import without speed', { phase: 'import', source: '', bytesPerSecond: 0, secondsLeft: -1 }, '正在导入模型包 · 第 2/5 个文件 · 12.3/80.0 MB'],
    ['an import with speed and time left', { phase: 'import', source: '', secondsLeft: 65 }, '正在导入模型包 · 第 2/5 个文件 · 12.3/80.0 MB · 1.5 MB/s · 剩余 1m5s'],
  ])('%s', (_name, over, text) => {
    expect(modelProgressLine(progress(over))).toBe(text);
  });

  it.each<[number, string]>([
    [0, '0s'],
    [45, '45s'],
    [59.6, '1m0s'],
    [65, '1m5s'],
    [3600, '1h0m0s'],
    [3607, '1h0m7s'],
    [90061, '25h1m1s'],
    [-1, ''],
    [Number.NaN, ''],
  ])('%d seconds left read %j', (seconds, text) => {
    expect(timeLeft(seconds)).toBe(text);
  });

  it.each<[string, Partial<ModelProgress>, string]>([
    ['a fetch names its source', {}, 'breezedeus/pix2text-mfd/mfd-v20240618.onnx · 来源 127.0.0.1:18931'],
    ['an import has none', { phase: 'import', source: '' }, 'breezedeus/pix2text-mfd/mfd-v20240618.onnx'],
  ])('file line: %s', (_name, over, text) => {
    expect(modelFileLine(progress(over))).toBe(text);
  });

  it.each<[string, Partial<ModelProgress>, number]>([
    ['bytes of the size', { doneBytes: 20 * MIB, totalBytes: 80 * MIB }, 0.25],
    ['never past full', { doneBytes: 81 * MIB, totalBytes: 80 * MIB }, 1],
    ['size unknown: the files before this one', { file: 3, files: 4, totalBytes: 0 }, 0.5],
    ['nothing known', { file: 0, files: 0, totalBytes: 0 }, 0],
  ])('bar: %s', (_name, over, fraction) => {
    expect(modelProgressFraction(progress(over))).toBe(fraction);
  });
});

describe('the figures belong to the step they came under', () => {
  const fetching = task('运行环境', 'running', FETCHING);
  it.each<[string, TaskUpdate, boolean]>([
    ['the same step again keeps them', fetching, true],
    ['the step done drops them', task('运行环境', 'ready', '运行环境已就绪'), false],
    ['the step failed drops them', task('运行环境', 'error', ALL_SOURCES_FAILED), false],
    ['the next step drops them', task('运行环境', 'running', '正在校验 Pix2Text...'), false],
    ['the same words under another kind drop them', task('服务', 'running', FETCHING), false],
  ])('%s', (_name, next, kept) => {
    const before = { ...initialState(), task: fetching, modelProgress: progress() };
    expect(withTask(before, next)).toEqual({ task: next, modelProgress: kept ? progress() : null });
  });
});

describe('the runtime modal while the models are fetched', () => {
  it('draws a bar with the figures, the file and its source, follows each event, and goes with the step', async () => {
    const answer = deferred<RuntimeStatus | null>();
    const bridge = bridgeWith().answer('EnsureRuntime', () => answer.promise);
    const p = await open(bridge);
    p.button('检查运行环境').click();
    bridge.emit('task:update', task('运行环境', 'running', FETCHING));
    await p.settle();
    expect(p.text('.modal-title')).toBe('正在准备运行环境');
    expect(p.text('.modal-message')).toBe(FETCHING);
    expect(p.$('[data-testid="model-progress"]')).toBeNull();

    bridge.emit('model:progress', progress({ doneBytes: 20 * MIB }));
    await p.settle();
    const bar = p.$('[data-testid="model-progress"] [role="progressbar"]')!;
    expect(bar.getAttribute('aria-valuenow')).toBe('25');
    expect((p.$('.model-progress .bar-fill') as HTMLElement).style.width).toBe('25%');
    expect(p.text('.model-progress-figures')).toBe('第 2/5 个文件 · 20.0/80.0 MB · 1.5 MB/s · 剩余 37s');
    expect(p.text('.model-progress-file')).toBe('breezedeus/pix2text-mfd/mfd-v20240618.onnx · 来源 127.0.0.1:18931');
    // The modal shows it: the notice behind the modal does not repeat it.
    expect(p.$('[data-testid="notice-progress"]')).toBeNull();

    bridge.emit('model:progress', progress({ file: 3, name: 'breezedeus/cnocr/model.onnx', doneBytes: 2 * MIB, totalBytes: 8 * MIB, secondsLeft: -1 }));
    await p.settle();
    expect(p.text('.model-progress-figures')).toBe('第 3/5 个文件 · 2.0/8.0 MB · 1.5 MB/s');
    expect(p.text('.model-progress-file')).toBe('breezedeus/cnocr/model.onnx · 来源 127.0.0.1:18931');

    bridge.emit('task:update', task('运行环境', 'running', '正在校验 Pix2Text...'));
    await p.settle();
    expect(p.$('[role="dialog"]')).not.toBeNull();
    expect(p.$('[data-testid="model-progress"]')).toBeNull();
    answer.resolve(status());
    await p.settle();
    expect(p.$('[role="dialog"]')).toBeNull();
  });
});

it('a fetch the page did not start shows its figures in the notice until its step is over', async () => {
  const bridge = bridgeWith();
  const p = await open(bridge);
  // The hotkey's recognition starts the service, which fetches the models first.
  bridge.emit('task:update', task('服务', 'running', FETCHING));
  bridge.emit('model:progress', progress({ secondsLeft: 3607 }));
  await p.settle();
  expect(p.$('[role="dialog"]')).toBeNull();
  expect(p.text('.notice-kind')).toBe('服务');
  expect(p.text('.notice-message')).toBe(FETCHING);
  expect(p.text('[data-testid="notice-progress"]')).toBe('第 2/5 个文件 · 12.3/80.0 MB · 1.5 MB/s · 剩余 1h0m7s');
  expect(p.$('[data-testid="notice-progress"]')!.getAttribute('title')).toBe('breezedeus/pix2text-mfd/mfd-v20240618.onnx · 来源 127.0.0.1:18931');

  // The recognition fails with the fetch: its result ends the step.
  bridge.emit('ocr:result', { text: '', raw: '', imagePath: '', imageDataUrl: '', error: ALL_SOURCES_FAILED });
  await p.settle();
  expect(p.$('[data-testid="notice-progress"]')).toBeNull();
  expect(p.$('[data-testid="notice"]')!.className).toContain('error');

  bridge.emit('task:update', task('服务', 'running', FETCHING));
  bridge.emit('model:progress', progress());
  bridge.emit('task:update', task('服务', 'ready', 'Pix2Text 服务运行中:18898'));
  await p.settle();
  expect(p.$('[data-testid="notice-progress"]')).toBeNull();
});

describe('a failed model fetch', () => {
  const actions = (p: Mounted) => p.$$<HTMLButtonElement>('.error-actions button').map((b) => b.textContent);

  it.each<[string, string, boolean]>([
    ['every source failed', ALL_SOURCES_FAILED, true],
    ['another model error', 'Pix2Text 模型下载失败: 写入 /home/u/.local/share/VellumoClient/models 失败: No space left on device', true],
    ['a pack that would not import', '模型包导入失败: 不是 zip 文件', true],
    ['another runtime failure', 'Pix2Text 校验失败: exit status 1', false],
    ['the words further in', 'pip install failed\nPix2Text 模型下载失败: 所有下载源均不可用', false],
    ['the words after white space', ' Pix2Text 模型下载失败: 所有下载源均不可用', false],
  ])('%s: the whole text, and the buttons when offered', async (_name, text, offered) => {
    const bridge = bridgeWith().fail('EnsureRuntime', text);
    const p = await open(bridge);
    p.button('检查运行环境').click();
    await p.settle();
    expect(p.text('.error-box')).toBe(text);
    expect(p.$('.error-wrap')!.classList.contains('model-failure')).toBe(offered);
    expect(actions(p)).toEqual(offered ? ['重试', '导入模型包'] : []);
  });

  it('重试 runs EnsureRuntime again under the modal, as the runtime button does', async () => {
    const again = deferred<RuntimeStatus | null>();
    const answers: Array<() => Promise<RuntimeStatus | null>> = [
      () => Promise.reject(new Error(ALL_SOURCES_FAILED)),
      () => again.promise,
    ];
    const bridge = bridgeWith().answer('EnsureRuntime', () => answers.shift()!());
    const p = await open(bridge);
    p.button('检查运行环境').click();
    await p.settle();
    expect(p.text('.error-box')).toBe(ALL_SOURCES_FAILED);

    p.button('重试').click();
    await p.settle();
    expect(bridge.methodsCalled().filter((m) => m === 'EnsureRuntime')).toHaveLength(2);
    expect(p.text('.modal-title')).toBe('正在准备运行环境');
    expect(p.$('.error-box')).toBeNull();
    again.resolve(status());
    await p.settle();
    expect(p.$('[role="dialog"]')).toBeNull();
    expect(p.$('.error-box')).toBeNull();
  });

  it('导入模型包 opens the dialog without the modal, then shows the import under it, and clears the failure', async () => {
    const imported = deferred<RuntimeStatus | null>();
    const bridge = bridgeWith().fail('EnsureRuntime', ALL_SOURCES_FAILED).answer('ImportModelPack', () => imported.promise);
    const p = await open(bridge);
    p.button('检查运行环境').click();
    await p.settle();

    p.button('导入模型包').click();
    await p.settle();
    expect(bridge.methodsCalled()).toContain('ImportModelPack');
    // The dialog is the desktop's: the page waits, locked, with the failure still in sight.
    expect(p.$('[role="dialog"]')).toBeNull();
    expect(p.text('.error-box')).toBe(ALL_SOURCES_FAILED);
    expect(p.button('导入模型包').disabled).toBe(true);
    expect(p.button('重试').disabled).toBe(true);
    expect(p.button('检查运行环境').disabled).toBe(true);

    bridge.emit('task:update', task('运行环境', 'running', '正在导入模型包...'));
    bridge.emit('model:progress', progress({ phase: 'import', source: '', file: 1, files: 2, doneBytes: 3 * MIB, totalBytes: 12 * MIB, bytesPerSecond: 0, secondsLeft: -1 }));
    await p.settle();
    expect(p.text('.modal-title')).toBe('正在准备运行环境');
    expect(p.text('.modal-message')).toBe('正在导入模型包...');
    expect(p.text('.model-progress-figures')).toBe('正在导入模型包 · 第 1/2 个文件 · 3.0/12.0 MB');
    expect(p.text('.model-progress-file')).toBe('breezedeus/pix2text-mfd/mfd-v20240618.onnx');

    bridge.emit('task:update', task('运行环境', 'ready', '运行环境已就绪'));
    imported.resolve(status());
    await p.settle();
    expect(p.$('[role="dialog"]')).toBeNull();
    expect(p.$('.error-wrap')).toBeNull();
    expect(p.text('.notice-message')).toBe('运行环境已就绪');
  });

  it('an import that fails shows its own failure, with the buttons again', async () => {
    const bridge = bridgeWith().fail('EnsureRuntime', ALL_SOURCES_FAILED).fail('ImportModelPack', '模型包导入失败: 包内缺少 mfd-v20240618.onnx');
    const p = await open(bridge);
    p.button('检查运行环境').click();
    await p.settle();
    p.button('导入模型包').click();
    await p.settle();
    expect(p.text('.error-box')).toBe('模型包导入失败: 包内缺少 mfd-v20240618.onnx');
    expect(p.button('重试').disabled).toBe(false);
    expect(p.button('导入模型包').disabled).toBe(false);
  });

  it('a cancelled dialog changes nothing: the failure stays with its buttons, also after a status refresh', async () => {
    const cancelled = 'ImportModelPack: dialog canceled';
    let st = status();
    const bridge = bridgeWith(() => st).fail('EnsureRuntime', ALL_SOURCES_FAILED).fail('ImportModelPack', cancelled);
    const p = await open(bridge);
    p.button('检查运行环境').click();
    await p.settle();
    const before = p.$('.error-wrap')!.outerHTML;

    bridge.calls.length = 0;
    p.button('导入模型包').click();
    await p.settle();
    expect(bridge.methodsCalled()).toEqual(['ImportModelPack']);
    expect(p.$('.error-wrap')!.outerHTML).toBe(before);
    expect(p.button('重试').disabled).toBe(false);
    expect(p.button('导入模型包').disabled).toBe(false);

    // Should the service keep the cancel as its last error, the next refresh must not show it.
    st = status({ lastError: cancelled });
    window.dispatchEvent(new Event('focus'));
    await p.settle();
    expect(bridge.methodsCalled()).toContain('GetStatus');
    expect(p.text('.error-box')).toBe(ALL_SOURCES_FAILED);
  });
});

describe('a flood of 10,000 progress events', () => {
  it.each([
    ['in the modal', true, '.model-progress-figures'],
    ['in the notice', false, '[data-testid="notice-progress"]'],
  ] as const)('%s: one frame asked for, one draw, the last figures shown', async (_name, pageStarted, shownIn) => {
    const answer = deferred<RuntimeStatus | null>();
    const bridge = bridgeWith().answer('EnsureRuntime', () => answer.promise);
    const p = await open(bridge);
    if (pageStarted) p.button('检查运行环境').click();
    bridge.emit('task:update', task(pageStarted ? '运行环境' : '服务', 'running', FETCHING));
    await p.settle();

    let draws = 0;
    p.store.subscribe(() => draws++);
    const requested = p.clock.requested;
    const total = 80 * MIB;
    for (let i = 1; i <= 10_000; i++) {
      bridge.emit('model:progress', progress({ file: 1 + Math.floor((i - 1) / 2000), doneBytes: (total * (i % 2000 || 2000)) / 2000, secondsLeft: 10_000 - i }));
    }
    expect(p.clock.requested - requested).toBe(1);
    expect(draws).toBe(0);
    // Nothing drawn between the events: the page still shows what it showed before them.
    expect(p.$(shownIn)).toBeNull();
    await p.settle();
    expect(draws).toBe(1);
    expect(p.text(shownIn)).toBe('第 5/5 个文件 · 80.0/80.0 MB · 1.5 MB/s · 剩余 0s');

    answer.resolve(status());
    await p.settle();
  });
});
