// The page bridge module against an object shaped like the shell's QWebChannel side: one `bridge`
// object whose reply and event signals reach every page connected to it.

import { describe, expect, it } from 'vitest';
import { BridgeError, connectQtBridge, LOG_BATCH_EVENT, type BridgeHost, type QtBridgeObject } from '../src/bridge';
import { runBusy } from '../src/state/actions';
import { Store } from '../src/state/store';

const flush = () => new Promise((r) => setTimeout(r, 0));

class Signal<A extends unknown[]> {
  private slots: Array<(...args: A) => void> = [];
  connect(fn: (...args: A) => void) {
    this.slots.push(fn);
  }
  emit(...args: A) {
    for (const s of this.slots) s(...args);
  }
}

// The shell's side: records the calls and lets the test answer them.
class FakeShell implements QtBridgeObject {
  readonly sent: Array<{ id: string; method: string; argsJson: string }> = [];
  readonly reply = new Signal<[string, boolean, string]>();
  readonly event = new Signal<[string, string]>();
  private readyQueue: Array<() => void> = [];

  call(callId: string, method: string, argsJson: string) {
    this.sent.push({ id: callId, method, argsJson });
  }

  // A page's global object. The channel becomes ready only when the test says so, as in the
  // real page where it takes a round trip.
  host(): BridgeHost {
    const shell = this;
    return {
      qt: { webChannelTransport: {} },
      QWebChannel: class {
        constructor(_transport: unknown, ready: (channel: { objects: { bridge: QtBridgeObject } }) => void) {
          shell.readyQueue.push(() => ready({ objects: { bridge: shell } }));
        }
      },
      crypto: globalThis.crypto,
    };
  }

  ready() {
    for (const r of this.readyQueue.splice(0)) r();
  }

  lastId(): string {
    return this.sent[this.sent.length - 1].id;
  }
}

function settled<T>(p: Promise<T>) {
  const state: { done: boolean; value?: T; error?: unknown } = { done: false };
  p.then(
    (value) => Object.assign(state, { done: true, value }),
    (error) => Object.assign(state, { done: true, error }),
  );
  return state;
}

function connected(view = 'main', shell = new FakeShell()) {
  const bridge = connectQtBridge(view, shell.host());
  shell.ready();
  return { shell, bridge };
}

describe('calls', () => {
  it('ids carry the view, a part new at each load and a counter; arguments go as a JSON array', () => {
    const { shell, bridge } = connected('batch');
    void bridge.call('GetStatus');
    void bridge.call('StartBatchConvert', ['/a.pdf', 'C:\\b.pdf'], '', 'en');
    const [first, second] = shell.sent;
    expect(first.id).toMatch(/^batch:[0-9a-z]{5}:1$/);
    expect(second.id).toBe(first.id.replace(/:1$/, ':2'));
    expect(second.method).toBe('StartBatchConvert');
    expect(JSON.parse(second.argsJson)).toEqual([['/a.pdf', 'C:\\b.pdf'], '', 'en']);
    expect(first.argsJson).toBe('[]');
  });

  it('calls made before the channel is ready go out once it is, in order', () => {
    const shell = new FakeShell();
    const bridge = connectQtBridge('main', shell.host());
    void bridge.call('GetStatus');
    void bridge.call('GetLogs');
    expect(shell.sent).toEqual([]);
    shell.ready();
    expect(shell.sent.map((c) => c.method)).toEqual(['GetStatus', 'GetLogs']);
  });

  it('without the shell transport the page says so', () => {
    expect(() => connectQtBridge('main', {})).toThrow(/page bridge unavailable/);
  });
});

describe('reply routing', () => {
  it('a reply reaches the call with its id only, once; other ids are ignored', async () => {
    const { shell, bridge } = connected();
    const a = settled(bridge.call('PickPDF'));
    const idA = shell.lastId();
    const b = settled(bridge.call('PickOutputFolder'));
    const idB = shell.lastId();

    shell.reply.emit('logs:zzzzz:1', true, '"not mine"');
    shell.reply.emit(idB, true, '"/out"');
    await flush();
    expect(a.done).toBe(false);
    expect(b).toEqual({ done: true, value: '/out' });

    shell.reply.emit(idB, true, '"again"');
    shell.reply.emit(idA, true, '"/a.pdf"');
    await flush();
    expect(a.value).toBe('/a.pdf');
    expect(b.value).toBe('/out');
  });

  it('a reply meant for an earlier load of the page is ignored', async () => {
    const shell = new FakeShell();
    const before = connectQtBridge('main', shell.host());
    shell.ready();
    void before.call('GetStatus');
    const earlierId = shell.lastId();

    // The page is reloaded: same view, same counter, a new load.
    const after = connectQtBridge('main', shell.host());
    shell.ready();
    const answer = settled(after.call('GetStatus'));
    const id = shell.lastId();
    expect(id).not.toBe(earlierId);
    expect(id.endsWith(':1')).toBe(true);

    shell.reply.emit(earlierId, true, '{"appVersion":"stale"}');
    await flush();
    expect(answer.done).toBe(false);
    shell.reply.emit(id, true, '{"appVersion":"0.2.3"}');
    await flush();
    expect(answer.value).toEqual({ appVersion: '0.2.3' });
  });

  it('pages of different views with the same counter take only their own replies', async () => {
    const shell = new FakeShell();
    const main = connectQtBridge('main', shell.host());
    const logs = connectQtBridge('logs', shell.host());
    shell.ready();
    const m = settled(main.call('GetLogs'));
    const l = settled(logs.call('GetLogs'));
    const [idMain, idLogs] = shell.sent.map((c) => c.id);
    shell.reply.emit(idLogs, true, '[]');
    await flush();
    expect(l.value).toEqual([]);
    expect(m.done).toBe(false);
    shell.reply.emit(idMain, true, 'null');
    await flush();
    expect(m).toEqual({ done: true, value: null });
  });

  it.each<[string, string, unknown]>([
    ['a record', '{"text":"x"}', { text: 'x' }],
    ['nothing (a method without results)', 'null', null],
    ['an empty list', '[]', []],
    ['text that is not JSON counts as nothing', 'oops', null],
  ])('a successful reply with %s', async (_name, json, value) => {
    const { shell, bridge } = connected();
    const p = bridge.call('RecognizeClipboardImage');
    shell.reply.emit(shell.lastId(), true, json);
    await expect(p).resolves.toEqual(value);
  });
});

// A failed reply carries the error text as a JSON string; the page shows that text under the
// error-text rule, never a serialised error object.
describe('failed calls reach the error box as text', () => {
  it.each<[string, string, string]>([
    ['a plain error text', JSON.stringify('PDF 转换失败: exit status 2\nTraceback ...'), 'PDF 转换失败: exit status 2\nTraceback ...'],
    ['a text that is a JSON object with a message', JSON.stringify('{"code":1,"message":"下载失败"}'), '下载失败'],
    ['a JSON object instead of a string', '{"message":"对象"}', '对象'],
    ['an empty text', '""', ''],
    ['a reply that is not JSON', 'boom', 'boom'],
  ])('%s', async (_name, resultJson, shown) => {
    const { shell, bridge } = connected();
    const store = new Store();
    const done = runBusy(store, bridge, 'pdf', 'ConvertPDF', ['/a.pdf', '', 'en'], () => {});
    await flush();
    const convert = shell.sent.find((c) => c.method === 'ConvertPDF')!;
    shell.reply.emit(convert.id, false, resultJson);
    await flush();
    // The status refresh that follows answers without an error of its own.
    shell.reply.emit(shell.lastId(), true, '{"lastError":""}');
    await done;
    expect(store.state.errorText).toBe(shown);
    expect(store.state.errorText).not.toContain('BridgeError');
  });

  it('the failure is a BridgeError whose message is the text', async () => {
    const { shell, bridge } = connected();
    const p = bridge.call('PickPDF');
    shell.reply.emit(shell.lastId(), false, '"dialog cancelled"');
    const e = await p.catch((x: unknown) => x);
    expect(e).toBeInstanceOf(BridgeError);
    expect((e as BridgeError).message).toBe('dialog cancelled');
    expect(JSON.stringify(e)).toBe('{}');
  });
});

describe('event routing', () => {
  it('an event reaches every subscriber of its name and no other', () => {
    const { shell, bridge } = connected();
    const seen: string[] = [];
    bridge.on('log:entry', (p) => seen.push(`first ${p?.line}`));
    bridge.on('log:entry', (p) => seen.push(`second ${p?.line}`));
    bridge.on('task:update', (p) => seen.push(`task ${p?.message}`));
    shell.event.emit('log:entry', '{"time":"","scope":"pip","line":"Collecting"}');
    shell.event.emit('batch:update', '{"running":true}');
    expect(seen).toEqual(['first Collecting', 'second Collecting']);
  });

  it('the log lines of one frame, sent as one message, reach the subscribers one by one in order', () => {
    const { shell, bridge } = connected();
    const seen: string[] = [];
    bridge.on('log:entry', (p) => seen.push(`log ${p?.line}`));
    bridge.on('task:update', (p) => seen.push(`task ${p?.message}`));
    shell.event.emit('log:entry', '{"time":"","scope":"pip","line":"one"}');
    shell.event.emit(LOG_BATCH_EVENT, '[{"time":"","scope":"pip","line":"two"},{"time":"","scope":"pip","line":"three"}]');
    shell.event.emit('task:update', '{"kind":"运行环境","status":"running","message":"m"}');
    shell.event.emit(LOG_BATCH_EVENT, '[{"time":"","scope":"pip","line":"four"},null]');
    shell.event.emit(LOG_BATCH_EVENT, 'not a list');
    expect(seen).toEqual(['log one', 'log two', 'log three', 'task m', 'log four', 'log undefined']);
  });

  it.each([
    ['an empty payload', ''],
    ['a payload that is not JSON', '{oops'],
    ['a JSON null', 'null'],
  ])('%s arrives as null', (_name, payloadJson) => {
    const { shell, bridge } = connected();
    const seen: unknown[] = [];
    bridge.on('update:info', (p) => seen.push(p));
    shell.event.emit('update:info', payloadJson);
    expect(seen).toEqual([null]);
  });
});
