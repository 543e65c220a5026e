// The running program, driven from outside: windows, page bridge, log window, tray. One launch is
// shared by the tests of this file, in order.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  bareEvaluate,
  bounded,
  call,
  closeWindow,
  evaluate,
  launchWithPages,
  limited,
  minimumSize,
  screenshot,
  sleep,
  trayIcon,
  trayMenu,
  visibleWindows,
  waitFor,
  windowByTitle,
  wireCall,
  xdotool,
} from './lib/app.mjs';

const MAIN = 'Vellumo 助手';
const LOGS = 'Vellumo 命令日志';
const BATCH = 'Vellumo 批量转换';

const paneText = (page) => page.locator('[data-testid="log-pane"]').innerText();
const visibility = (page) => evaluate(page, 'document.visibilityState', () => document.visibilityState);

describe('the running program', () => {
  let app;
  let main;
  let logs;
  let batch;

  before(limited(90000, async () => {
    ({ app, pages: [main, logs, batch] } = await launchWithPages(['main', 'logs', 'batch']));
  }));

  after(limited(60000, async () => {
    await app?.close();
  }));

  it('starts with three pages and only the main window shown', limited(60000, async () => {
    assert.equal(new URL(main.url()).search, '');
    assert.equal(new URL(logs.url()).search, '?view=logs');
    assert.equal(new URL(batch.url()).search, '?view=batch');
    assert.deepEqual(await Promise.all([main, logs, batch].map(visibility)), ['visible', 'hidden', 'hidden']);

    const shown = await waitFor('the main window', async () => {
      const w = (await visibleWindows(app.proc.pid)).filter((x) => x.name.startsWith('Vellumo'));
      return w.length === 1 && w[0].name === MAIN ? w : null;
    });
    assert.deepEqual([shown[0].width, shown[0].height], [1120, 760]);
    assert.deepEqual(await minimumSize(shown[0].id), { width: 860, height: 560 });

    await main.locator('text=快捷键 Ctrl+Alt+M').waitFor();
    await screenshot(main, 'main-window.png');
  }));

  it('fails calls whose arguments do not decode, without running them', limited(60000, async () => {
    const cases = [
      ['wrong count', 'OpenLogWindow', '[1]'],
      ['not JSON', 'OpenLogWindow', '[oops'],
      ['not an array', 'OpenLogWindow', '{}'],
      ['unknown method', 'NoSuchMethod', '[]'],
    ];
    for (const [name, method, argsJson] of cases) {
      const r = await wireCall(main, method, argsJson);
      assert.equal(r.ok, false, name);
      assert.equal(typeof r.result, 'string', name);
      assert.notEqual(r.result, '', name);
    }
    // OpenLogWindow never ran: the log window is still hidden.
    await sleep(300);
    assert.equal(await visibility(logs), 'hidden');
    assert.equal(await windowByTitle(app.proc.pid, LOGS), undefined);
  }));

  it('answers GetStatus while two dialog calls are left open', limited(90000, async () => {
    // Two calls blocked at once: a pool capped at the two cores would have nothing left. Both
    // replies are taken care of at once, so a failure before they are awaited leaves nothing
    // unhandled.
    const watch = (p) => (p.catch(() => {}), p);
    const opened = [];
    try {
      const pickFile = watch(wireCall(main, 'PickPDF', '[]'));
      const fileDialog = await waitFor('the file dialog', () => windowByTitle(app.proc.pid, '选择 PDF 文件'));
      opened.push(fileDialog);
      const pickFolder = watch(wireCall(main, 'PickOutputFolder', '[]'));
      const folderDialog = await waitFor('the folder dialog', () => windowByTitle(app.proc.pid, '选择输出文件夹'));
      opened.push(folderDialog);

      const status = await call(main, 'GetStatus');
      assert.equal(status.hotkey, 'Ctrl+Alt+M');
      assert.equal(status.pythonVersion, '3.12.10');
      // Both dialogs are still open: the status did not wait for them.
      assert.ok(await windowByTitle(app.proc.pid, '选择 PDF 文件'));
      assert.ok(await windowByTitle(app.proc.pid, '选择输出文件夹'));

      // A cancelled dialog is no failure: the path is empty. The earlier dialog first: neither
      // blocks the other.
      await closeWindow(fileDialog);
      assert.deepEqual(await pickFile, { ok: true, result: '' });
      assert.ok(await windowByTitle(app.proc.pid, '选择输出文件夹'), 'the folder dialog went with the file dialog');
      await closeWindow(folderDialog);
      assert.deepEqual(await pickFolder, { ok: true, result: '' });
    } finally {
      // A failure above must not leave a dialog blocking the tests after it.
      for (const d of opened.reverse()) {
        if (await windowByTitle(app.proc.pid, d.name).catch(() => null)) await closeWindow(d).catch(() => {});
      }
    }
  }));

  // Set once a real call has put entries into the command log.
  let logged = false;
  const needsEntries = (t) => {
    if (!logged) t.skip('no bridge call has logged anything');
    return !logged;
  };

  it('shows the entries logged since start when the log window first opens', limited(120000, async (t) => {
    // A runtime preparation against an unreachable mirror logs its steps, then fails.
    const r = await wireCall(main, 'EnsureRuntime', '[]');
    if (!r.ok && r.result === 'unknown method EnsureRuntime') {
      t.skip('EnsureRuntime is not bound in this build');
      return;
    }
    assert.equal(r.ok, false);
    // A hidden page keeps what arrives and draws it once shown.
    assert.equal(await visibility(logs), 'hidden');

    assert.equal(await call(main, 'OpenLogWindow'), null);
    const w = await waitFor('the log window', () => windowByTitle(app.proc.pid, LOGS));
    assert.deepEqual([w.width, w.height], [920, 560]);
    assert.deepEqual(await minimumSize(w.id), { width: 720, height: 420 });
    assert.equal(await visibility(logs), 'visible');
    await logs.waitForFunction(
      () => document.querySelector('[data-testid="log-pane"]').textContent.includes('[Python安装]'),
      undefined,
      { polling: 100, timeout: 15000 },
    );
    const text = await paneText(logs);
    assert.match(text, /^\[\d\d:\d\d:\d\d\] \[Python安装\] /m);
    await screenshot(logs, 'log-window.png');
    logged = true;
  }));

  it('hides the log window on close and keeps its entries for the next opening', limited(60000, async (t) => {
    if (needsEntries(t)) return;
    const before = await paneText(logs);
    const w = await windowByTitle(app.proc.pid, LOGS);
    assert.ok(w, 'the log window is shown');
    await closeWindow(w);
    await waitFor('the log window to hide', async () => (await windowByTitle(app.proc.pid, LOGS)) === undefined);
    assert.equal(await visibility(logs), 'hidden');

    await call(main, 'OpenLogWindow');
    await waitFor('the log window again', () => windowByTitle(app.proc.pid, LOGS));
    assert.equal(await paneText(logs), before);
  }));

  it('empties the log view with "清空", which then disables itself', limited(60000, async (t) => {
    if (needsEntries(t)) return;
    const clear = logs.getByRole('button', { name: '清空' });
    assert.equal(await clear.isEnabled(), true);
    await clear.click();
    await logs.waitForFunction(() => document.querySelector('[data-testid="log-pane"]').textContent === '暂无命令输出');
    assert.equal(await clear.isEnabled(), false);
    assert.deepEqual(await call(main, 'GetLogs'), []);
  }));

  it('opens the batch window with its title and size', limited(60000, async () => {
    await main.getByRole('button', { name: '批量转换' }).click();
    const w = await waitFor('the batch window', () => windowByTitle(app.proc.pid, BATCH));
    assert.deepEqual([w.width, w.height], [980, 640]);
    assert.deepEqual(await minimumSize(w.id), { width: 780, height: 480 });
    assert.equal(await visibility(batch), 'visible');
  }));

  it('has a tray icon whose menu opens the log window', limited(60000, async () => {
    const logWin = await windowByTitle(app.proc.pid, LOGS);
    if (logWin) await closeWindow(logWin);
    await waitFor('the log window to hide', async () => (await windowByTitle(app.proc.pid, LOGS)) === undefined);

    // The fifth entry: 打开命令日志 (after 识别剪贴板图片, 截图识别, 显示主窗口, 打开批量转换).
    await trayMenu(app.proc.pid, 'Down', 'Down', 'Down', 'Down', 'Down', 'Return');
    await waitFor('the log window from the tray', () => windowByTitle(app.proc.pid, LOGS));
  }));

  it('recreates the main window with a fresh page after it was closed', limited(60000, async () => {
    const w = await windowByTitle(app.proc.pid, MAIN);
    assert.ok(w, 'the main window is shown');
    await evaluate(main, 'setting a marker', () => {
      window.__marker = 'old page';
    });
    await closeWindow(w);
    await waitFor('the main window to go', async () => (await windowByTitle(app.proc.pid, MAIN)) === undefined);
    assert.equal(app.proc.exitCode, null, 'the program ended with its main window');

    const icon = await waitFor('the tray icon', () => trayIcon(app.proc.pid));
    await xdotool('mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'click', '1');
    await waitFor('the main window again', () => windowByTitle(app.proc.pid, MAIN));
    main = await app.page('main');
    assert.equal(await evaluate(main, 'reading the marker', () => window.__marker ?? null), null);
  }));

  // Last: Playwright takes a refused navigation for one still under way and waits on it.
  it('refuses navigation away from its own pages and new windows', limited(60000, async () => {
    const url = main.url();
    const bare = (expr) => bareEvaluate(app.port, url, expr);
    for (const target of ['https://example.invalid/', 'file:///etc/passwd', 'vellumo://other/']) {
      await bare(`location.href = ${JSON.stringify(target)}; 0`);
      await sleep(300);
      assert.equal(await bare('location.href'), url, target);
    }
    for (const target of ['vellumo://app/?view=logs', 'https://example.invalid/']) {
      assert.equal(await bare(`String(window.open(${JSON.stringify(target)}))`), 'null', target);
    }
    const targets = await bounded('the DevTools target list', async () =>
      (await fetch(`http://127.0.0.1:${app.port}/json/list`, { signal: AbortSignal.timeout(10000) })).json(), 10000);
    assert.equal(targets.filter((t) => t.type === 'page').length, 3);
  }));
});
