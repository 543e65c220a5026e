// @vitest-environment happy-dom
// What the main page says when things go wrong: the sentence table, the notice after a failure, an
// error that stays dismissed, the runtime button and modal texts, the first step on a fresh profile.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { CommandLog, OCRResult, RuntimeStatus, TaskUpdate } from '../src/bridge/records';
import { FAILURE_RULES, failureSentence } from '../src/state/failure_text';
import { initialState } from '../src/state/store';
import { MainView } from '../src/views/main/MainView';
import { modalKind, runtimeButtonText, shownTask } from '../src/views/main/status_text';
import { deferred, mount, type Mounted } from './dom';
import { status } from './helpers';

const ready = status();
const fresh = status({ pythonReady: false, pipReady: false, pix2textReady: false });
const task = (kind: string, st: string, message: string): TaskUpdate => ({ kind, status: st, message });
const log = (line: string): CommandLog => ({ time: '2026-12-16T09:05:07+08:00', scope: 'pip', line });

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

describe('the sentence for a failure the user can act on', () => {
  // Error texts as the core writes them.
  const cases: Array<[rule: string, text: string]> = [
    ['no image on the clipboard', 'exit status 1\nClipboard does not contain an image. (offered: UTF8_STRING)'],
    ['clipboard tool missing', 'cannot start xclip: No such file or directory (剪贴板工具 xclip 不可用，请安装软件包 xclip)'],
    ['service not answering', 'pix2text server is not running'],
    ['service not answering', 'POST "http://127.0.0.1:18898/pix2text": Couldn\'t connect to server'],
    ['network unreachable', 'GET "http://127.0.0.1:9/update/version.txt": Couldn\'t connect to server'],
    ['service not answering', 'Pix2Text 服务启动超时\nLoading models...'],
    ['network time-out', 'deadline exceeded'],
    ['network time-out', 'GET "https://updates.example/version.txt": connection not set up within 15s'],
    ['network unreachable', 'GET "https://updates.example/version.txt": Could not resolve host: updates.example'],
    ['models missing', "FileNotFoundError: [Errno 2] No such file or directory: '/root/.pix2text/1.1/mfd-onnx/mfd.onnx'"],
    // Before the time-out and unreachable rules its source lines would match.
    ['no model source reachable', 'Pix2Text 模型下载失败: 所有下载源均不可用\nhttps://hf-mirror.com: timed out\nhttps://huggingface.co: Couldn\'t connect to server'],
    ['model pack refused', '模型包导入失败: incomplete pack, missing: cnocr/2.3/model.onnx (not found)'],
  ];
  it.each(cases)('%s: %s', (rule, text) => {
    const expected = FAILURE_RULES.find((r) => r.name === rule)!.sentence;
    expect(failureSentence(text)).toBe(expected);
  });

  it.each(['', 'pix2text returned 500', 'SHA-256 校验失败: 期望 ab，实际 cd', '请选择 PDF 文件'])('none for %j', (text) => {
    expect(failureSentence(text)).toBe('');
  });

  it('the error box leads with the sentence and keeps the whole text unchanged below it', async () => {
    const text = 'exit status 1\nClipboard does not contain an image.';
    const bridge = new FakeBridge().answer('GetStatus', () => ready).answer('GetLogs', () => []).fail('RecognizeClipboardImage', text);
    page = await mount('main', MainView, bridge);
    page.button('识别剪贴板图片').click();
    await page.settle();
    expect(page.text('.error-sentence')).toBe(failureSentence(text));
    expect(page.text('.error-box')).toBe(text);
  });
});

describe('the notice and the error box after a failure', () => {
  const failed = (error: string, over: Partial<OCRResult> = {}): OCRResult => ({
    text: '',
    raw: '',
    imagePath: '',
    imageDataUrl: '',
    error,
    ...over,
  });

  it('a failed hotkey recognition ends the notice in the error style and keeps the last result', async () => {
    const bridge = new FakeBridge().answer('GetStatus', () => ready).answer('GetLogs', () => []);
    page = await mount('main', MainView, bridge);
    bridge.emit('ocr:result', { text: 'x^2', raw: '{}', imagePath: '/c/clipboard_1.png', imageDataUrl: 'data:image/png;base64,AA==', error: '' });
    bridge.emit('task:update', task('公式识别', 'running', '正在读取剪贴板图片...'));
    await page.settle();
    // While it runs: one state, the recognising one, and no second start.
    expect(page.text('.recognition-panel .panel-sub')).toBe('正在识别剪贴板图片...');
    expect(page.$('.preview img')).toBeNull();
    expect(page.button('识别中').disabled).toBe(true);

    bridge.emit('ocr:result', failed('exit status 1\nClipboard does not contain an image.'));
    await page.settle();
    expect(page.$('[data-testid="notice"]')!.className).toContain('error');
    expect(page.text('.notice-message')).toBe(failureSentence('Clipboard does not contain an image.'));
    expect((page.$('.result-text') as HTMLTextAreaElement).value).toBe('x^2');
    expect(page.$('.preview img')?.getAttribute('src')).toBe('data:image/png;base64,AA==');
    expect(page.button('立即识别').disabled).toBe(false);
  });

  it('the last error does not come back after later actions, and × hides it until a different one', async () => {
    let st = status({ lastError: 'deadline exceeded' });
    const bridge = new FakeBridge()
      .answer('GetStatus', () => st)
      .answer('GetLogs', () => [])
      .answer('StartPix2Text', () => st);
    page = await mount('main', MainView, bridge);
    expect(page.text('.error-box')).toBe('deadline exceeded');
    page.button('启动识别服务').click();
    await page.settle();
    expect(page.$('.error-box')).toBeNull();

    st = status({ lastError: 'pix2text server is not running' });
    bridge.emit('ocr:result', failed('pix2text server is not running'));
    await page.settle();
    expect(page.text('.error-box')).toBe('pix2text server is not running');
    (page.$('.error-close') as HTMLButtonElement).click();
    await page.settle();
    expect(page.$('.error-box')).toBeNull();
    bridge.emit('task:update', task('服务', 'ready', 'Pix2Text 服务运行中:18898'));
    await page.settle();
    expect(page.$('.error-box')).toBeNull();
    // A newer failure with the text of an older one is shown again.
    st = status({ lastError: 'deadline exceeded' });
    bridge.emit('ocr:result', failed('deadline exceeded'));
    await page.settle();
    expect(page.text('.error-box')).toBe('deadline exceeded');
  });
});

it('a status answer still on its way when the next action begins brings the old error back neither', async () => {
  const error = 'exit status 1\nClipboard does not contain an image.';
  let st = status();
  const bridge = new FakeBridge()
    .answer('GetStatus', () => st)
    .answer('GetLogs', () => [])
    .answer('StartPix2Text', () => st);
  page = await mount('main', MainView, bridge);
  const late = deferred<RuntimeStatus>();
  bridge.answer('GetStatus', () => late.promise);
  st = status({ lastError: error });
  bridge.emit('ocr:result', { text: '', raw: '', imagePath: '', imageDataUrl: '', error });
  await page.settle();
  expect(page.text('.error-box')).toBe(error);
  bridge.answer('GetStatus', () => st);
  page.button('启动识别服务').click();
  await page.settle();
  expect(page.$('.error-box')).toBeNull();
  late.resolve(st);
  await page.settle();
  expect(page.$('.error-box')).toBeNull();

  // An action whose failure the service does not record as its last error: that failure shows, and
  // the older last error stays away after it.
  bridge.fail('CheckForUpdate', 'GET "http://127.0.0.1:9/update/version.txt": Couldn\'t connect to server');
  page.button('检查更新').click();
  await page.settle();
  expect(page.text('.error-box')).toBe('GET "http://127.0.0.1:9/update/version.txt": Couldn\'t connect to server');
});

describe('runtime texts', () => {
  it.each([
    ['runtime', ready, '正在检查...'],
    ['runtime', fresh, '正在修复...'],
    ['', ready, '检查运行环境'],
    ['', fresh, '安装/修复运行环境'],
  ] as const)('busy %j: %#', (busy, st, text) => {
    expect(runtimeButtonText(busy, st)).toBe(text);
  });

  const idle = task('就绪', 'ready', '可以开始使用');
  it.each([
    ['a conversion past its runtime step shows its own step', 'pdf', task('运行环境', 'ready', '运行环境已就绪'), ready, task('PDF 转换', 'running', '正在转换 PDF...')],
    ['a conversion during its runtime step shows that step', 'pdf', task('运行环境', 'running', '正在初始化 pip...'), ready, task('运行环境', 'running', '正在初始化 pip...')],
    ['a fresh profile names the first step', '', idle, fresh, task('第一步', 'ready', '请先点击「安装/修复运行环境」，安装 Python 与 Pix2Text（首次需要几分钟）')],
    ['a ready runtime is ready to use', '', idle, ready, idle],
    ['before the status is known nothing is claimed', '', idle, initialState().status, idle],
  ] as const)('%s', (_name, busy, t, st, shown) => {
    expect(shownTask(busy, t, st)).toEqual(shown);
  });

  it.each([
    ['ocr', task('运行环境', 'running', '正在下载 Python 安装包...'), 'runtime'],
    ['server', task('运行环境', 'running', '正在初始化 pip...'), 'runtime'],
    ['ocr', task('公式识别', 'running', '正在识别公式...'), 'ocr'],
    ['pdf', task('运行环境', 'running', '正在初始化 pip...'), 'pdf'],
    ['', task('运行环境', 'running', '正在初始化 pip...'), ''],
  ] as const)('modal for busy %j under %j', (busy, t, kind) => {
    expect(modalKind(busy, t)).toBe(kind);
  });

  it('an install started by the recognise button shows the modal, with only its own log lines', async () => {
    const answer = deferred<null>();
    const bridge = new FakeBridge()
      .answer('GetStatus', () => fresh)
      .answer('GetLogs', () => [log('earlier work')])
      .answer('RecognizeClipboardImage', () => answer.promise);
    page = await mount('main', MainView, bridge);
    expect(page.text('.notice-kind')).toBe('第一步');
    page.button('识别剪贴板图片').click();
    bridge.emit('task:update', task('运行环境', 'running', '正在下载 Python 安装包...'));
    await page.settle();
    expect(page.text('.modal-title')).toBe('正在准备运行环境');
    expect(page.text('[data-testid="modal-log"]')).toBe('等待输出...');
    bridge.emit('log:entry', log('Downloading python'));
    await page.settle();
    expect(page.text('[data-testid="modal-log"]')).toContain('Downloading python');
    expect(page.text('[data-testid="modal-log"]')).not.toContain('earlier work');
    answer.resolve(null);
    await page.settle();
  });
});
