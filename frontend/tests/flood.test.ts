// Floods of events: each arrival does a fixed amount of work, the views draw once per frame, a
// hidden page draws when shown, and what is drawn is what the plain rule gives.

import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../src/bridge/fake';
import type { CommandLog } from '../src/bridge/records';
import { startup } from '../src/state/actions';
import { LogBook, LOG_KEEP } from '../src/state/log_book';
import { initialState, Store } from '../src/state/store';
import { entry, flush, ManualClock, naiveAppend, naiveText } from './helpers';

const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => entry(from + i));

describe('log book against the plain rule', () => {
  // [start-up list length, arrivals]
  it.each<[number, number]>([
    [0, 0],
    [0, 1],
    [5, LOG_KEEP - 5],
    [0, LOG_KEEP + 1],
    [800, 0],
    [800, 1],
    [120, 1000],
  ])('start-up list of %d, then %d arrivals', (initial, arrivals) => {
    const book = new LogBook();
    let naive = range(0, initial);
    book.replace(naive);
    const check = () => {
      expect(book.size).toBe(naive.length);
      expect(book.list()).toEqual(naive);
      expect(book.text()).toBe(naiveText(naive));
      expect(book.text(12)).toBe(naiveText(naive.slice(-12)));
    };
    check();
    for (let i = 0; i < arrivals; i++) {
      const e = entry(initial + i);
      book.append(e);
      naive = naiveAppend(naive, e);
      // Reading in between must not disturb what comes after.
      if (i % 37 === 0 || i === arrivals - 1) check();
    }
  });

  it('a replacement in the middle of a flood starts over from the new list', () => {
    const book = new LogBook();
    for (const e of range(0, 700)) book.append(e);
    book.replace([]);
    expect(book.text()).toBe('');
    const after = range(700, 3);
    for (const e of after) book.append(e);
    expect(book.text()).toBe(naiveText(after));
  });

  it('does not keep the caller\'s list', () => {
    const list = range(0, 3);
    const book = new LogBook();
    book.replace(list);
    book.append(entry(3));
    expect(list).toHaveLength(3);
  });

  it('an arrival formats nothing; a draw formats each shown line once', async () => {
    vi.resetModules();
    const format = await import('../src/state/format');
    const spy = vi.spyOn(format, 'formatLogLine');
    // The book must use the module's export, so it is loaded after the spy is in place.
    const { LogBook: FreshBook } = await import('../src/state/log_book');
    const book = new FreshBook();
    for (const e of range(0, 2000)) book.append(e);
    expect(spy).not.toHaveBeenCalled();
    book.text();
    expect(spy).toHaveBeenCalledTimes(LOG_KEEP);
    book.append(entry(2000));
    book.text();
    expect(spy).toHaveBeenCalledTimes(LOG_KEEP + 1);
    spy.mockRestore();
  });
});

describe('time formatter', () => {
  it('is created once for all lines', async () => {
    vi.resetModules();
    const Real = Intl.DateTimeFormat;
    let created = 0;
    class Counted extends Real {
      constructor(...args: ConstructorParameters<typeof Real>) {
        super(...args);
        created++;
      }
    }
    Intl.DateTimeFormat = Counted as typeof Intl.DateTimeFormat;
    try {
      const { formatLogLines } = await import('../src/state/format');
      const text = formatLogLines(range(0, 500));
      expect(text.split('\n')).toHaveLength(500);
      expect(text).toContain('[09:08:19] [pip] line 499');
      expect(created).toBe(1);
    } finally {
      Intl.DateTimeFormat = Real;
    }
  });
});

describe('one draw per frame', () => {
  function started(view: 'main' | 'logs' | 'batch') {
    const clock = new ManualClock();
    const store = new Store(clock);
    const bridge = new FakeBridge()
      .answer('GetStatus', () => ({ ...initialState().status }))
      .answer('GetLogs', () => [])
      .answer('GetBatchStatus', () => null);
    startup(store, bridge, view);
    const draws = { state: 0, logs: 0 };
    store.subscribe(() => draws.state++);
    store.subscribeLogs(() => draws.logs++);
    return { clock, store, bridge, draws };
  }

  it('a thousand log entries ask for one frame and draw the log once, leaving the rest of the page alone', async () => {
    const { clock, store, bridge, draws } = started('logs');
    await flush();
    clock.frame();
    draws.state = draws.logs = 0;
    const requested = clock.requested;

    let naive: CommandLog[] = [];
    for (const e of range(0, 1000)) {
      bridge.emit('log:entry', e);
      naive = naiveAppend(naive, e);
    }
    expect(clock.requested - requested).toBe(1);
    expect(draws).toEqual({ state: 0, logs: 0 });
    clock.frame();
    expect(draws).toEqual({ state: 0, logs: 1 });
    expect(store.logs.text()).toBe(naiveText(naive));

    bridge.emit('log:entry', entry(1000));
    expect(clock.requested - requested).toBe(2);
  });

  it.each([
    ['batch:update', (b: FakeBridge, i: number) => b.emit('batch:update', { ...initialState().batch, running: true, total: 500, current: i })],
    ['task:update', (b: FakeBridge, i: number) => b.emit('task:update', { kind: 'PDF 转换', status: 'running', message: `第 ${i} 步` })],
  ] as const)('a flood of %s draws once per frame with the latest record', async (_name, send) => {
    const { clock, store, bridge, draws } = started('batch');
    await flush();
    clock.frame();
    draws.state = draws.logs = 0;
    for (let i = 0; i < 500; i++) send(bridge, i);
    expect(clock.waiting).toBe(1);
    clock.frame();
    expect(draws).toEqual({ state: 1, logs: 0 });
    expect(store.state.batch.current === 499 || store.state.task.message === '第 499 步').toBe(true);
  });

  it('a hidden page asks for no frame and draws once when it is shown', async () => {
    const { clock, store, bridge, draws } = started('logs');
    await flush();
    clock.frame();
    draws.state = draws.logs = 0;
    clock.hide();
    const requested = clock.requested;
    for (const e of range(0, 400)) bridge.emit('log:entry', e);
    bridge.emit('task:update', { kind: '服务', status: 'ready', message: '已启动' });
    expect(clock.requested).toBe(requested);
    expect(draws).toEqual({ state: 0, logs: 0 });

    clock.show();
    expect(clock.waiting).toBe(1);
    clock.frame();
    expect(draws).toEqual({ state: 1, logs: 1 });
    expect(store.logs.text()).toBe(naiveText(range(100, 300)));

    // Shown again with nothing new: nothing to draw.
    clock.hide();
    clock.show();
    clock.frame();
    expect(draws).toEqual({ state: 1, logs: 1 });
  });

  it('a frame asked for while visible still draws if the page is hidden before it comes', () => {
    const clock = new ManualClock();
    const store = new Store(clock);
    let drawn = 0;
    store.subscribe(() => drawn++);
    store.set({ errorText: 'x' });
    clock.hide();
    store.set({ errorText: 'y' });
    clock.show();
    expect(clock.waiting).toBe(1);
    clock.frame();
    expect(drawn).toBe(1);
  });
});
