// @vitest-environment happy-dom
// The main view as drawn: texts, busy states, disabled rules, panels, banner and progress modal.

import { afterEach, describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { RuntimeStatus, UpdateInfo } from '../src/bridge/records';
import type { MethodName } from '../src/bridge/types';
import { initialState } from '../src/state/store';
import { MainView } from '../src/views/main/MainView';
import { choose, deferred, mount, typeInto, type Mounted } from './dom';
import { entry } from './helpers';

const status = (over: Partial<RuntimeStatus> = {}): RuntimeStatus => ({
  ...initialState().status,
  appVersion: '0.2.3',
  pythonVersion: '3.12.10',
  ...over,
});

const offer = (over: Partial<UpdateInfo> = {}): UpdateInfo => ({
  currentVersion: '0.2.3',
  latestVersion: '0.2.4',
  baseUrl: 'https://updates.invalid/',
  versionUrl: 'https://updates.invalid/version.txt',
  updateAvailable: true,
  error: '',
  ...over,
});

function bridgeWith(st: RuntimeStatus | null = status()) {
  return new FakeBridge().answer('GetStatus', () => st).answer('GetLogs', () => []);
}

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

async function open(bridge = bridgeWith()) {
  page = await mount('main', MainView, bridge);
  return page;
}

const badges = (p: Mounted) => p.$$('.status-strip .badge').map((b) => `${b.textContent}:${b.className.replace('badge ', '')}`);
const input = (p: Mounted, id: string) => p.$(`#${id}`) as HTMLInputElement;

describe('header, status strip and start state', () => {
  it('before any status answer: defaults, all badges warn, nothing busy', async () => {
    const never = new FakeBridge().answer('GetStatus', () => new Promise(() => {})).answer('GetLogs', () => []);
    const p = await open(never);
    expect(p.text('.meta')).toBe('v0.1.0 · Python 3.12 · 快捷键 Ctrl+Alt+M');
    expect(badges(p)).toEqual(['Python:warn', 'pip:warn', 'Pix2Text:warn', '已停止:warn']);
    expect(p.$$('.actions button').map((b) => b.textContent)).toEqual([
      '安装/修复运行环境',
      '启动识别服务',
      '检查更新',
      '批量转换',
      '命令日志',
      '识别剪贴板图片',
      '截图识别',
    ]);
    expect(p.text('[data-testid="notice"]')).toBe('就绪可以开始使用');
    expect(p.$('[data-testid="notice"]')!.className).toContain('ready');
    expect(p.$('.error-box')).toBeNull();
    expect(p.$('[data-testid="update-banner"]')).toBeNull();
    expect(p.$('[role="dialog"]')).toBeNull();
    expect(p.text('.recognition-panel .panel-sub')).toBe('剪贴板中没有图片');
    expect(p.text('.preview')).toBe('等待剪贴板图片');
    expect(p.text('.conversion-panel .panel-sub')).toBe('等待文件');
    expect(p.text('.runtime-path')).toBe('运行环境');
  });

  it.each<[string, Partial<RuntimeStatus>, string[], string, string]>([
    ['nothing installed', {}, ['Python:warn', 'pip:warn', 'Pix2Text:warn', '已停止:warn'], '安装/修复运行环境', ''],
    [
      'ready, service running on 18898',
      { pythonReady: true, pipReady: true, pix2textReady: true, pix2textStatus: 'Running', pix2textPort: 18898, runtimeRoot: '/home/u/.local/share/Programs/Python' },
      ['Python:ok', 'pip:ok', 'Pix2Text:ok', '运行中:18898:ok'],
      '检查运行环境',
      '/home/u/.local/share/Programs/Python',
    ],
    [
      'running without a port, pip missing',
      { pythonReady: true, pix2textReady: true, pix2textStatus: 'Running', pythonPath: 'C:\\Py\\python.exe' },
      ['Python:ok', 'pip:warn', 'Pix2Text:ok', '运行中:ok'],
      '安装/修复运行环境',
      'C:\\Py\\python.exe',
    ],
    ['starting', { pix2textStatus: 'Starting' }, ['Python:warn', 'pip:warn', 'Pix2Text:warn', '启动中:warn'], '安装/修复运行环境', ''],
  ])('%s', async (_name, over, shown, runtimeText, path) => {
    const p = await open(bridgeWith(status(over)));
    expect(p.text('.meta')).toBe('v0.2.3 · Python 3.12.10 · 快捷键 Ctrl+Alt+M');
    expect(badges(p)).toEqual(shown);
    expect(p.$$('.actions button')[0].textContent).toBe(runtimeText);
    expect(p.text('.runtime-path .path')).toBe(path);
  });

  it.each([
    ['error', 'error'],
    ['running', 'running'],
    ['ready', 'ready'],
    ['available', 'ready'],
  ])('a task with status %s draws the notice as %s', async (taskStatus, style) => {
    const bridge = bridgeWith();
    const p = await open(bridge);
    bridge.emit('task:update', { kind: '自动更新', status: taskStatus, message: '发现新版本 0.2.4' });
    await p.settle();
    const notice = p.$('[data-testid="notice"]')!;
    expect(notice.className).toContain(style);
    expect(p.text('.notice-kind')).toBe('自动更新');
    expect(p.text('.notice-message')).toBe('发现新版本 0.2.4');
  });
});

// Each busy action: its button text while it runs, what is disabled, whether the modal shows.
describe('busy actions', () => {
  const lockedWhileBusy = ['runtime', 'service', 'update', 'recognise', 'capture', 'recognise-small', 'pick-pdf', 'pick-folder', 'clear-folder', 'convert'];

  function controls(p: Mounted) {
    const actions = p.$$('.actions button') as HTMLButtonElement[];
    const conv = p.$$('.conversion-panel button') as HTMLButtonElement[];
    return {
      runtime: actions[0],
      service: actions[1],
      update: actions[2],
      batch: actions[3],
      log: actions[4],
      recognise: actions[5],
      capture: actions[6],
      'recognise-small': p.$('.recognition-panel button') as HTMLButtonElement,
      'pick-pdf': conv[0],
      'pick-folder': conv[1],
      'clear-folder': conv[2],
      convert: conv[3],
    };
  }

  it.each<[string, MethodName, string, string, string | null]>([
    ['runtime', 'EnsureRuntime', 'runtime', '正在修复...', '正在准备运行环境'],
    ['service', 'StartPix2Text', 'service', '正在启动...', null],
    ['update check', 'CheckForUpdate', 'update', '正在检查...', null],
    ['recognition', 'RecognizeClipboardImage', 'recognise', '正在识别...', null],
    ['region capture', 'RecognizeScreenRegion', 'capture', '正在截图...', null],
    ['PDF pick', 'PickPDF', 'pick-pdf', '选择', null],
    ['folder pick', 'PickOutputFolder', 'pick-folder', '选择', null],
    ['conversion', 'ConvertPDF', 'convert', '正在转换...', '正在转换 PDF'],
  ])('%s: %s runs with its busy text, the rest locked, then a status refresh', async (_name, method, key, busyText, modal) => {
    const answer = deferred<never>();
    const bridge = bridgeWith().answer(method, () => answer.promise);
    const p = await open(bridge);
    // Something to clear, and a path so that the convert button and "清空" are enabled.
    typeInto(input(p, 'pdf-path'), ' /docs/a.pdf ');
    typeInto(input(p, 'output-folder'), '/out');
    p.store.set({ errorText: 'old failure' });
    await p.settle();
    expect(Object.entries(controls(p)).filter(([, b]) => b.disabled)).toEqual([]);

    (controls(p) as Record<string, HTMLButtonElement>)[key].click();
    await p.settle();
    const c = controls(p) as Record<string, HTMLButtonElement>;
    expect(c[key].textContent).toBe(busyText);
    expect(Object.keys(c).filter((k) => c[k].disabled).sort()).toEqual([...lockedWhileBusy].sort());
    expect((p.$('.language-select') as HTMLSelectElement).disabled).toBe(true);
    expect(input(p, 'pdf-path').disabled).toBe(false);
    expect(input(p, 'output-folder').disabled).toBe(false);
    expect(p.$('.error-box')).toBeNull();
    expect(p.$('[role="dialog"] .modal-title')?.textContent ?? null).toBe(modal);

    // A second click while busy starts nothing.
    c.runtime.click();
    c.convert.click();
    const callsWhileBusy = bridge.methodsCalled().filter((m) => m !== 'GetStatus' && m !== 'GetLogs' && m !== 'GetHistory');
    expect(callsWhileBusy).toEqual([method]);

    answer.resolve(null as never);
    await p.settle();
    expect(bridge.methodsCalled().slice(-1)).toEqual(['GetStatus']);
    expect(Object.entries(controls(p)).filter(([, b]) => b.disabled)).toEqual([]);
    expect(p.$('[role="dialog"]')).toBeNull();
  });

  it('a failed action shows its text in the error box and leaves the record as it was', async () => {
    const bridge = bridgeWith().fail('ConvertPDF', 'p2t predict failed: exit status 2\nTraceback (most recent call last):');
    const p = await open(bridge);
    p.store.set({ conversion: { outputDir: '/out/a', markdown: '/out/a/a.md', log: '', error: '' } });
    typeInto(input(p, 'pdf-path'), '/docs/a.pdf');
    await p.settle();
    p.button('转换 PDF').click();
    await p.settle();
    expect(p.text('.error-box')).toBe('p2t predict failed: exit status 2\nTraceback (most recent call last):');
    expect(p.store.state.conversion.markdown).toBe('/out/a/a.md');
    expect(p.text('.conversion-panel .panel-sub')).toBe('转换完成');
  });

  it('the window buttons stay usable while busy and open their windows', async () => {
    const answer = deferred<never>();
    const bridge = bridgeWith()
      .answer('EnsureRuntime', () => answer.promise)
      .answer('OpenBatchWindow', () => null)
      .answer('OpenLogWindow', () => null);
    const p = await open(bridge);
    p.$$<HTMLButtonElement>('.actions button')[0].click();
    await p.settle();
    p.button('批量转换').click();
    p.$$<HTMLButtonElement>('.actions button')[4].click();
    p.button('打开完整日志窗口').click();
    expect(bridge.methodsCalled().filter((m) => m.startsWith('Open'))).toEqual(['OpenBatchWindow', 'OpenLogWindow', 'OpenLogWindow']);
    answer.resolve(null as never);
    await p.settle();
  });
});

describe('recognition panel', () => {
  it.each([
    ['with an image', 'data:image/png;base64,iVBORw0KGgo=', '/tmp/clipboard/a.png'],
    ['without image data', '', '/tmp/clipboard/b.png'],
    ['without a saved file', '', ''],
  ])('an answer %s', async (_name, imageDataUrl, imagePath) => {
    const bridge = bridgeWith(status({ clipboardImageOK: true })).answer('RecognizeClipboardImage', () => ({
      text: '$$x^2$$',
      raw: '{}',
      imagePath,
      imageDataUrl,
      error: '',
    }));
    const p = await open(bridge);
    expect(p.text('.recognition-panel .panel-sub')).toBe('剪贴板中有图片');
    p.button('立即识别').click();
    await p.settle();
    const img = p.$('.preview img') as HTMLImageElement | null;
    if (imageDataUrl) {
      expect(img?.getAttribute('src')).toBe(imageDataUrl);
      expect(img?.getAttribute('alt')).toBe('剪贴板图片');
    } else {
      expect(img).toBeNull();
      expect(p.text('.preview')).toBe('等待剪贴板图片');
    }
    const area = p.$('.result-text') as HTMLTextAreaElement;
    expect(area.value).toBe('$$x^2$$');
    expect(area.readOnly).toBe(true);
    expect(area.getAttribute('placeholder')).toBe('识别出的 Markdown/LaTeX 会显示在这里');
    expect(p.$('.path-line')?.textContent ?? '').toBe(imagePath);
  });

  it('a region capture fills the panel; a cancelled one (null) leaves it as it was', async () => {
    const shown = { text: '$a$', raw: '{}', imagePath: '/c/capture_1.png', imageDataUrl: 'data:image/png;base64,AA==', error: '' };
    const answers: (typeof shown | null)[] = [shown, null];
    const bridge = bridgeWith().answer('RecognizeScreenRegion', () => answers.shift() ?? null);
    const p = await open(bridge);
    p.button('截图识别').click();
    await p.settle();
    expect((p.$('.result-text') as HTMLTextAreaElement).value).toBe('$a$');
    p.button('截图识别').click();
    await p.settle();
    expect(p.store.state.recognition).toEqual(shown);
    expect(p.$('.path-line')?.textContent).toBe('/c/capture_1.png');
    expect(p.$('.error-box')).toBeNull();
    expect(bridge.methodsCalled().filter((m) => m === 'RecognizeScreenRegion')).toHaveLength(2);
  });

  it('a recognition from the hotkey arrives as an event: panel filled, its error shown, status refreshed', async () => {
    const bridge = bridgeWith();
    const p = await open(bridge);
    bridge.calls.length = 0;
    bridge.emit('ocr:result', { text: '', raw: '', imagePath: '', imageDataUrl: '', error: '剪贴板中没有图片: exit status 1' });
    await p.settle();
    expect(p.text('.error-box')).toBe('剪贴板中没有图片: exit status 1');
    expect(bridge.methodsCalled()).toEqual(['GetStatus']);
  });

  it('the small button reads 识别中 while recognising', async () => {
    const answer = deferred<never>();
    const p = await open(bridgeWith().answer('RecognizeClipboardImage', () => answer.promise));
    p.button('识别剪贴板图片').click();
    await p.settle();
    expect(p.$('.recognition-panel button')!.textContent).toBe('识别中');
    answer.resolve(null as never);
    await p.settle();
  });
});

describe('conversion panel', () => {
  it.each([
    ['empty', '', true],
    ['white space only', ' \t ', true],
    ['a path', 'C:\\docs\\a.pdf', false],
  ])('with a PDF path that is %s the convert button is disabled=%s', async (_name, path, disabled) => {
    const p = await open();
    typeInto(input(p, 'pdf-path'), path);
    await p.settle();
    expect(p.button('转换 PDF').disabled).toBe(disabled);
  });

  it('converts the trimmed paths with the chosen languages and shows the result lines', async () => {
    const bridge = bridgeWith().answer('ConvertPDF', () => ({
      outputDir: '/docs/a-output',
      markdown: '/docs/a-output/a.md',
      log: 'done',
      error: '',
    }));
    const p = await open(bridge);
    expect((p.$('.language-select') as HTMLSelectElement).value).toBe('en,ch_sim');
    expect(p.$$('.language-select option').map((o) => `${o.textContent}=${(o as HTMLOptionElement).value}`)).toEqual([
      '中英文=en,ch_sim',
      '英文=en',
      '中文=ch_sim',
    ]);
    typeInto(input(p, 'pdf-path'), '  /docs/a.pdf ');
    typeInto(input(p, 'output-folder'), ' /out ');
    choose(p.$('.language-select') as HTMLSelectElement, 'ch_sim');
    await p.settle();
    p.button('转换 PDF').click();
    await p.settle();
    expect(bridge.calls.find((c) => c.method === 'ConvertPDF')?.args).toEqual(['/docs/a.pdf', '/out', 'ch_sim']);
    expect(p.text('.conversion-panel .panel-sub')).toBe('转换完成');
    expect(p.$$('.result-lines > div').map((d) => d.textContent)).toEqual(['Markdown 文件/docs/a-output/a.md', '结果目录/docs/a-output']);
  });

  it.each<[string, MethodName, string | null, string, string]>([
    ['PDF: a path fills the field', 'PickPDF', '/docs/b.pdf', 'pdf-path', '/docs/b.pdf'],
    ['PDF: a cancelled dialog leaves it', 'PickPDF', '', 'pdf-path', '/docs/keep.pdf'],
    ['folder: a path fills the field', 'PickOutputFolder', '/out/b', 'output-folder', '/out/b'],
    ['folder: null leaves it', 'PickOutputFolder', null, 'output-folder', '/out/keep'],
  ])('选择 %s', async (_name, method, answer, id, value) => {
    const bridge = bridgeWith().answer(method, () => answer as never);
    const p = await open(bridge);
    typeInto(input(p, 'pdf-path'), '/docs/keep.pdf');
    typeInto(input(p, 'output-folder'), '/out/keep');
    await p.settle();
    const pick = p.$$<HTMLButtonElement>('.conversion-panel button')[method === 'PickPDF' ? 0 : 1];
    pick.click();
    await p.settle();
    expect(input(p, id).value).toBe(value);
  });

  it('清空 empties the output folder and is disabled while it is empty', async () => {
    const p = await open();
    const clear = () => p.button('清空');
    expect(clear().disabled).toBe(true);
    typeInto(input(p, 'output-folder'), '/out');
    await p.settle();
    expect(clear().disabled).toBe(false);
    clear().click();
    await p.settle();
    expect(input(p, 'output-folder').value).toBe('');
    expect(p.store.state.outputFolder).toBe('');
    expect(clear().disabled).toBe(true);
  });
});

describe('update banner', () => {
  const banner = (p: Mounted) => p.$('[data-testid="update-banner"]');

  it('an offer shows it; 稍后 hides it; a later offer shows it again; one without an update does not', async () => {
    const bridge = bridgeWith();
    const p = await open(bridge);
    bridge.emit('update:info', offer());
    await p.settle();
    expect(p.text('[data-testid="update-banner"] .title')).toBe('发现新版本 0.2.4');
    expect(p.text('.update-sub')).toBe('当前 0.2.3，点击「立即更新」下载并自动安装');

    p.button('稍后').click();
    await p.settle();
    expect(banner(p)).toBeNull();
    bridge.emit('update:info', offer({ updateAvailable: false }));
    await p.settle();
    expect(banner(p)).toBeNull();
    bridge.emit('update:info', offer({ latestVersion: '0.2.5' }));
    await p.settle();
    expect(p.text('[data-testid="update-banner"] .title')).toBe('发现新版本 0.2.5');
  });

  it('the current version falls back to the status when the record has none', async () => {
    const bridge = bridgeWith(status({ appVersion: '0.2.3' }));
    const p = await open(bridge);
    bridge.emit('update:info', offer({ currentVersion: '' }));
    await p.settle();
    expect(p.text('.update-sub')).toBe('当前 0.2.3，点击「立即更新」下载并自动安装');
  });

  it('检查更新 after 稍后 brings it back when it offers an update', async () => {
    const bridge = bridgeWith().answer('CheckForUpdate', () => offer());
    const p = await open(bridge);
    bridge.emit('update:info', offer());
    await p.settle();
    p.button('稍后').click();
    await p.settle();
    p.button('检查更新').click();
    await p.settle();
    expect(banner(p)).not.toBeNull();
  });

  it('立即更新 downloads under the modal; 稍后 is locked meanwhile', async () => {
    const answer = deferred<never>();
    const bridge = bridgeWith().answer('PerformUpdate', () => answer.promise);
    const p = await open(bridge);
    bridge.emit('update:info', offer());
    await p.settle();
    p.button('立即更新').click();
    await p.settle();
    expect(bridge.methodsCalled()).toContain('PerformUpdate');
    expect(p.text('.modal-title')).toBe('正在下载新版本');
    expect(p.button('正在下载...').disabled).toBe(true);
    expect(p.button('稍后').disabled).toBe(true);
    answer.reject(new Error('下载失败'));
    await p.settle();
    expect(p.$('[role="dialog"]')).toBeNull();
    expect(p.text('.error-box')).toBe('下载失败');
    expect(p.button('稍后').disabled).toBe(false);
  });

  it('while another action runs, 立即更新 is disabled but 稍后 is not', async () => {
    const answer = deferred<never>();
    const bridge = bridgeWith().answer('StartPix2Text', () => answer.promise);
    const p = await open(bridge);
    bridge.emit('update:info', offer());
    p.button('启动识别服务').click();
    await p.settle();
    expect(p.button('立即更新').disabled).toBe(true);
    expect(p.button('稍后').disabled).toBe(false);
    answer.resolve(null as never);
    await p.settle();
  });
});

describe('progress modal', () => {
  it('shows 等待输出... first, then the newest 12 lines; the task message or 请稍候...', async () => {
    const answer = deferred<never>();
    const bridge = bridgeWith().answer('ConvertPDF', () => answer.promise);
    const p = await open(bridge);
    typeInto(input(p, 'pdf-path'), '/docs/a.pdf');
    await p.settle();
    p.button('转换 PDF').click();
    await p.settle();
    expect(p.text('[data-testid="modal-log"]')).toBe('等待输出...');
    expect(p.text('.modal-message')).toBe('可以开始使用');

    bridge.emit('task:update', { kind: 'PDF 转换', status: 'running', message: '' });
    for (let i = 0; i < 20; i++) bridge.emit('log:entry', entry(i));
    await p.settle();
    expect(p.text('.modal-message')).toBe('请稍候...');
    const lines = p.text('[data-testid="modal-log"]').split('\n');
    expect(lines).toHaveLength(12);
    expect(lines[0]).toBe('[09:00:08] [pip] line 8');
    expect(lines[11]).toBe('[09:00:19] [pip] line 19');

    bridge.emit('task:update', { kind: 'PDF 转换', status: 'running', message: '正在转换 PDF...' });
    await p.settle();
    expect(p.text('.modal-message')).toBe('正在转换 PDF...');
    answer.resolve(null as never);
    await p.settle();
  });

  it('blocks the page: it is a modal dialog over everything', async () => {
    const answer = deferred<never>();
    const p = await open(bridgeWith().answer('EnsureRuntime', () => answer.promise));
    p.$$<HTMLButtonElement>('.actions button')[0].click();
    await p.settle();
    const dialog = p.$('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.className).toBe('modal-backdrop');
    expect(p.$('.spinner')).not.toBeNull();
    answer.resolve(null as never);
    await p.settle();
  });
});
