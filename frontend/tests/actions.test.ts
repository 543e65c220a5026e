import { describe, expect, it } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import { clearLogs, refreshStatus, runBusy, startup } from '../src/state/actions';
import type { CommandLog, RuntimeStatus, ServiceState } from '../src/bridge/records';
import type { EventName } from '../src/bridge/types';
import { LogBook } from '../src/state/log_book';
import { initialState, Store } from '../src/state/store';
import { batchSubLine } from '../src/views/batch/BatchView';
import { logPaneText } from '../src/views/logs/LogView';
import { serviceStateText } from '../src/views/main/status_text';

const flush = () => new Promise((r) => setTimeout(r, 0));

function status(over: Partial<RuntimeStatus> = {}): RuntimeStatus {
  return { ...initialState().status, appVersion: '0.2.3', pythonVersion: '3.12.10', ...over };
}

const log = (line: string, scope = 'pip'): CommandLog => ({ time: '2025-03-04T09:05:07+08:00', scope, line });

function readyBridge(): FakeBridge {
  return new FakeBridge()
    .answer('GetStatus', () => status())
    .answer('GetLogs', () => [log('a'), log('b')])
    .answer('GetBatchStatus', () => ({ ...initialState().batch, total: 2, done: 2 }));
}

describe('start-up', () => {
  const events = ['batch:update', 'files:dropped', 'log:entry', 'ocr:result', 'pdf:progress', 'task:update', 'update:info'];
  it.each([
    ['main', ['GetStatus', 'GetLogs'], [...events, 'model:progress']],
    ['logs', ['GetStatus', 'GetLogs'], events],
    ['batch', ['GetStatus', 'GetLogs', 'GetInterruptedBatch', 'GetBatchStatus'], events],
  ] as const)('the %s view calls %j and listens to the events', async (view, calls, heard) => {
    const bridge = readyBridge();
    const store = new Store();
    startup(store, bridge, view);
    await flush();
    expect(bridge.methodsCalled()).toEqual(calls);
    expect(bridge.subscribed().sort()).toEqual([...heard].sort());
    expect(store.logs.list().map((e) => e.line)).toEqual(['a', 'b']);
    expect(store.state.status.appVersion).toBe('0.2.3');
  });

  it.each([
    ['a failed GetLogs leaves the log empty', (b: FakeBridge) => b.fail('GetLogs', 'boom')],
    ['a null list counts as empty', (b: FakeBridge) => b.answer('GetLogs', () => null)],
  ])('%s', async (_name, setup) => {
    const bridge = setup(readyBridge());
    const store = new Store();
    startup(store, bridge, 'logs');
    await flush();
    expect(store.logs.list()).toEqual([]);
    expect(store.state.errorText).toBe('');
  });

  it('takes the batch state from GetBatchStatus in the batch view only', async () => {
    const store = new Store();
    startup(store, readyBridge(), 'batch');
    await flush();
    expect(store.state.batch.total).toBe(2);
  });

  it('a failed status refresh at start shows its text', async () => {
    const store = new Store();
    startup(store, readyBridge().fail('GetStatus', '{"message":"服务不可用"}'), 'main');
    await flush();
    expect(store.state.errorText).toBe('服务不可用');
  });
});

describe('events', () => {
  async function started(view: 'main' | 'logs' | 'batch' = 'main') {
    const bridge = readyBridge();
    const store = new Store();
    startup(store, bridge, view);
    await flush();
    bridge.calls.length = 0;
    return { bridge, store };
  }

  it('task:update replaces the task record', async () => {
    const { bridge, store } = await started();
    bridge.emit('task:update', { kind: '服务', status: 'running', message: '正在启动' });
    expect(store.state.task).toEqual({ kind: '服务', status: 'running', message: '正在启动' });
  });

  it.each([
    ['with an error: it becomes the error text', '识别失败', '识别失败'],
    ['without an error: the error text stays', '', 'earlier'],
  ])('ocr:result %s, then the status is refreshed', async (_name, error, shown) => {
    const { bridge, store } = await started();
    store.set({ errorText: 'earlier' });
    const result = { text: 'x^2', raw: '{}', imagePath: '/tmp/a.png', imageDataUrl: '', error };
    bridge.emit('ocr:result', result);
    await flush();
    expect(store.state.recognition).toEqual(result);
    expect(store.state.errorText).toBe(shown);
    expect(bridge.methodsCalled()).toEqual(['GetStatus']);
  });

  it('log:entry appends and keeps the newest 300', async () => {
    const { bridge, store } = await started('logs');
    for (let i = 0; i < 305; i++) bridge.emit('log:entry', log(`n${i}`));
    const lines = store.logs.list().map((e) => e.line);
    expect(lines).toHaveLength(300);
    expect(lines[0]).toBe('n5');
    expect(lines[299]).toBe('n304');
  });

  it.each<EventName>(['log:entry', 'batch:update', 'update:info', 'task:update'])('%s without a payload changes nothing', async (name) => {
    const { bridge, store } = await started();
    const before = store.state;
    const logsBefore = store.logs.version;
    bridge.emit(name, null);
    expect(store.state).toBe(before);
    expect(store.logs.version).toBe(logsBefore);
  });

  it('batch:update replaces the batch state', async () => {
    const { bridge, store } = await started('batch');
    const batch = { ...initialState().batch, running: true, total: 5, current: 2 };
    bridge.emit('batch:update', batch);
    expect(store.state.batch).toEqual(batch);
  });

  it.each([
    [true, false],
    [false, true],
  ])('update:info offering an update=%s leaves banner dismissed=%s', async (available, dismissed) => {
    const { bridge, store } = await started();
    store.set({ bannerDismissed: true });
    const info = { currentVersion: '0.2.3', latestVersion: '0.2.4', baseUrl: 'b', versionUrl: 'v', updateAvailable: available, error: '' };
    bridge.emit('update:info', info);
    expect(store.state.update).toEqual(info);
    expect(store.state.bannerDismissed).toBe(dismissed);
  });
});

describe('status refresh', () => {
  it.each([
    ['an empty lastError keeps the error text', '', 'shown before', 'shown before'],
    ['a non-empty lastError replaces it', 'register hotkey Ctrl+Alt+M failed: taken', 'shown before', 'register hotkey Ctrl+Alt+M failed: taken'],
    ['a non-empty lastError fills an empty box', 'x', '', 'x'],
  ])('%s', async (_name, lastError, before, after) => {
    const bridge = new FakeBridge().answer('GetStatus', () => status({ lastError }));
    const store = new Store();
    store.set({ errorText: before });
    await refreshStatus(store, bridge);
    expect(store.state.errorText).toBe(after);
    expect(store.state.status.lastError).toBe(lastError);
  });
});

describe('busy wrapper', () => {
  it('marks the kind, clears the error, refreshes the status and hands over the answer', async () => {
    const seen: string[] = [];
    const bridge = new FakeBridge().answer('GetStatus', () => status()).answer('PickPDF', () => {
      seen.push(`during: ${store.state.busyKind} / "${store.state.errorText}"`);
      return '/home/u/a.pdf';
    });
    const store = new Store();
    store.set({ errorText: 'old' });
    let answer: unknown = 'untouched';
    await runBusy(store, bridge, 'pickPDF', 'PickPDF', [], (a) => (answer = a));
    expect(seen).toEqual(['during: pickPDF / ""']);
    expect(answer).toBe('/home/u/a.pdf');
    expect(bridge.methodsCalled()).toEqual(['PickPDF', 'GetStatus']);
    expect(store.state.busyKind).toBe('');
  });

  it('on failure shows the error, refreshes the status and hands over nothing', async () => {
    const bridge = new FakeBridge().answer('GetStatus', () => status()).fail('ConvertPDF', 'PDF 转换失败: exit status 2\nTraceback');
    const store = new Store();
    let called = false;
    await runBusy(store, bridge, 'pdf', 'ConvertPDF', ['/a.pdf', '', 'en'], () => (called = true));
    expect(called).toBe(false);
    expect(store.state.errorText).toBe('PDF 转换失败: exit status 2\nTraceback');
    expect(bridge.calls).toEqual([
      { method: 'ConvertPDF', args: ['/a.pdf', '', 'en'] },
      { method: 'GetStatus', args: [] },
    ]);
    expect(store.state.busyKind).toBe('');
  });

  it('a lastError from the refresh after a failure wins over the call text', async () => {
    const bridge = new FakeBridge().answer('GetStatus', () => status({ lastError: '最后的错误' })).fail('EnsureRuntime', '失败');
    const store = new Store();
    await runBusy(store, bridge, 'runtime', 'EnsureRuntime', [], () => {});
    expect(store.state.errorText).toBe('最后的错误');
  });
});

describe('log view', () => {
  it.each<[string, CommandLog[] | null, string[]]>([
    ['answer becomes the list', [log('left')], ['left']],
    ['null counts as empty', null, []],
  ])('clearing: %s', async (_name, answer, lines) => {
    const store = new Store();
    store.replaceLogs([log('a'), log('b')]);
    await clearLogs(store, new FakeBridge().answer('ClearLogs', () => answer));
    expect(store.logs.list().map((e) => e.line)).toEqual(lines);
  });

  it('a failed clear empties the list all the same', async () => {
    const store = new Store();
    store.replaceLogs([log('a')]);
    await clearLogs(store, new FakeBridge().fail('ClearLogs', 'x'));
    expect(store.logs.list()).toEqual([]);
    expect(store.state.errorText).toBe('');
  });

  it.each<[string, CommandLog[], string]>([
    ['placeholder when empty', [], '暂无命令输出'],
    ['one line per entry', [log('a'), log('b', '')], '[09:05:07] [pip] a\n[09:05:07] [命令] b'],
  ])('pane text: %s', (_name, entries, text) => {
    const book = new LogBook();
    book.replace(entries);
    expect(logPaneText(book)).toBe(text);
  });
});

describe('frame texts', () => {
  it.each<[ServiceState, number, string]>([
    ['Running', 18898, '运行中:18898'],
    ['Running', 0, '运行中'],
    ['Starting', 0, '启动中'],
    ['Stopped', 0, '已停止'],
    ['' as ServiceState, 0, '已停止'],
  ])('service %s on port %d reads %s', (pix2textStatus, pix2textPort, text) => {
    expect(serviceStateText({ pix2textStatus, pix2textPort })).toBe(text);
  });

  it.each([
    [{ running: true, current: 2, total: 5 }, '正在处理第 3 / 5 个'],
    [{ running: false, total: 4, done: 1, failed: 2, skipped: 1 }, '上次任务：成功 1 / 失败 2 / 跳过 1'],
    [{ running: false, total: 0 }, '选择多个 PDF，一次性导出 Markdown'],
  ])('batch sub-line for %j', (over, text) => {
    expect(batchSubLine({ ...initialState().batch, ...over })).toBe(text);
  });
});
