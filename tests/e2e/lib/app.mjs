// Test equipment for the end-to-end suites: starts vellumo-testhost under the X display that
// run.sh prepared, attaches Playwright to Qt's own Chromium over CDP, and reaches the page bridge
// and the X windows from outside, the way a user or another program would.

import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { dirname } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

export { chromium };

const execFileAsync = promisify(execFile);
const here = new URL('.', import.meta.url).pathname;

export const artifactsDir = process.env.VELLUMO_E2E_ARTIFACTS ?? join(tmpdir(), 'vellumo-e2e');
mkdirSync(artifactsDir, { recursive: true });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every wait of the suite goes through bounded(): it either settles or fails naming what it waited
// for. The waits under way are kept so that a test running out of time can say which ones held it.
const waitsUnderWay = new Set();

export class WaitTimeout extends Error {
  name = 'WaitTimeout';
}

function race(promise, ms, message) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new WaitTimeout(message)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// `work` is a promise or a function returning one (a function that throws at once counts as a
// rejection).
export function bounded(what, work, ms) {
  const entry = { what, since: Date.now() };
  waitsUnderWay.add(entry);
  const promise = typeof work === 'function' ? Promise.resolve().then(work) : Promise.resolve(work);
  return race(promise, ms, `timed out after ${ms} ms waiting for ${what}`).finally(() => waitsUnderWay.delete(entry));
}

export function waitsInProgress() {
  const now = Date.now();
  return [...waitsUnderWay].map((w) => `${w.what} (for ${now - w.since} ms)`);
}

// Polls fn until it answers truthy. Each check is bounded too (a check that hangs, such as an
// evaluate in a wedged page, must not stall the loop past its end).
export async function waitFor(what, fn, { timeout = 15000, interval = 100, attempt = 5000 } = {}) {
  return bounded(
    what,
    async () => {
      const end = Date.now() + timeout;
      let last;
      for (;;) {
        const limit = Math.max(1, Math.min(attempt, end - Date.now()));
        try {
          const v = await race(Promise.resolve().then(fn), limit, `a check took over ${limit} ms`);
          if (v) return v;
          last = undefined;
        } catch (e) {
          last = e;
        }
        if (Date.now() >= end) throw new WaitTimeout(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
        await sleep(Math.min(interval, Math.max(0, end - Date.now())));
      }
    },
    // The loop ends itself; this only catches a loop that could not.
    timeout + attempt + 1000,
  );
}

// A test body with a limit of its own, shorter than the runner's last-resort timeout: when it runs
// out, the failure lists the waits that were still under way.
export function limited(ms, body) {
  return async (t) => {
    let timer;
    const expiry = new Promise((_, reject) => {
      timer = setTimeout(() => {
        const waits = waitsInProgress();
        reject(new WaitTimeout(`ran out of its ${ms} ms while waiting for ${waits.length ? waits.join('; ') : 'nothing the suite tracks'}`));
      }, ms);
    });
    try {
      return await Promise.race([Promise.resolve().then(() => body(t)), expiry]);
    } finally {
      clearTimeout(timer);
    }
  };
}

// A program run by the suite, killed when it overruns. The outer bound also covers a child whose
// own children keep its output pipes open after it was killed.
export async function run(cmd, args, { timeout = 10000 } = {}) {
  const what = `${cmd} ${args.join(' ')}`;
  return bounded(what, execFileAsync(cmd, args, { timeout, killSignal: 'SIGKILL' }).catch((e) => {
    if (e.killed) throw new WaitTimeout(`${what} did not finish within ${timeout} ms`);
    throw e;
  }), timeout + 2000);
}

// Every process below `pid`, read from /proc.
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirProc()) {
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}

function readdirProc() {
  return readdirSync('/proc').filter((n) => /^\d+$/.test(n));
}

// The live processes whose command line (arguments joined by spaces) contains `text`, as ps
// would list them; exited but unreaped ones do not count.
export function processesWith(text) {
  const out = [];
  for (const entry of readdirProc()) {
    try {
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0').join(' ');
      if (cmdline.includes(text) && isRunning(Number(entry))) out.push({ pid: Number(entry), cmdline });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// A loopback port nobody listens on right now.
function freePort() {
  return bounded('a free loopback port', new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  }), 5000);
}

// The bridge methods that install, start or convert: they run the fake interpreter, a service or
// a download, which a loaded machine stretches to tens of seconds.
const slowMethods = new Set([
  'EnsureRuntime', 'StartPix2Text', 'StopPix2Text', 'RecognizeClipboardImage', 'RecognizeScreenRegion', 'ConvertPDF',
  'StartBatchConvert', 'CheckForUpdate', 'PerformUpdate', 'Shutdown',
]);
// The dialog methods answer when the test closes the dialog, some steps after the call.
const dialogMethods = new Set(['PickPDF', 'PickPDFs', 'PickOutputFolder', 'ImportModelPack']);

export function callBound(method) {
  if (slowMethods.has(method)) return 90000;
  if (dialogMethods.has(method)) return 60000;
  return 20000;
}

// How long a started program gets to end by itself, and then after SIGKILL.
export const EXIT_BOUND = 20000;
const KILLED_EXIT_BOUND = 5000;

export async function waitForExit(app, what = 'the program to exit', ms = EXIT_BOUND) {
  return bounded(what, app.exited, ms);
}

// `home`: the home folder of an earlier launch, to start the program again on what it left.
// A program whose DevTools endpoint never appears is launched once more; what it printed and
// where its main thread stood go to the test's output, so a stall at start-up stays visible.
export async function launchApp(options = {}) {
  try {
    return await launchOnce(options);
  } catch (e) {
    if (!(e instanceof StartStall)) throw e;
    console.error(`launchApp: ${e.message}; launching once more`);
    return launchOnce(options);
  }
}

class StartStall extends Error {}

// The main thread's stack of a running process (gdb, bounded), for a failure message.
async function mainThreadStack(pid) {
  try {
    const { stdout } = await run('gdb', ['-p', String(pid), '-batch', '-ex', 'thread 1', '-ex', 'bt 40'], { timeout: 30000 });
    return stdout.split('\n').filter((l) => /^#\d/.test(l)).join('\n');
  } catch (e) {
    return `(no stack: ${e.message})`;
  }
}

async function launchOnce({ env = {}, home: earlierHome = null } = {}) {
  const binary = process.env.VELLUMO_TESTHOST;
  if (!binary) throw new Error('VELLUMO_TESTHOST is not set (run through tests/e2e/run.sh)');
  const port = await freePort();
  const home = earlierHome ?? mkdtempSync(join(tmpdir(), 'vellumo-e2e-home-'));
  const proc = spawn(binary, [], {
    env: {
      ...process.env,
      HOME: home,
      LOCALAPPDATA: join(home, 'AppData', 'Local'),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      // Nothing the suite starts may reach outside this machine.
      VELLUMO_PYTHON_MIRROR: 'http://127.0.0.1:9/mirror',
      VELLUMO_PACKAGE_INDEX: 'http://127.0.0.1:9/simple',
      VELLUMO_UPDATE_BASE_URL: 'http://127.0.0.1:9/update',
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const running = () => proc.exitCode === null && proc.signalCode === null;

  let browser;
  async function close() {
    if (browser) await bounded('the DevTools connection to close', browser.close(), 10000).catch(() => {});
    if (!running()) return;
    proc.kill('SIGTERM');
    try {
      await waitForExit(app, 'the program to exit after SIGTERM');
    } catch {
      proc.kill('SIGKILL');
      await waitForExit(app, 'the program to exit after SIGKILL', KILLED_EXIT_BOUND);
    }
  }

  const app = {
    proc,
    port,
    home,
    get browser() {
      return browser;
    },
    exited,
    output: () => output,
    // The page of a view ("main", "logs", "batch") once its program has drawn.
    async page(view) {
      const page = await waitFor(`the ${view} page`, async () => {
        for (const ctx of browser.contexts()) {
          for (const p of ctx.pages()) {
            if (p.isClosed()) continue;
            const drawn = await p
              .evaluate(() => document.documentElement.dataset.view ?? null)
              .catch(() => null);
            if (drawn === view) return p;
          }
        }
        return null;
      }, { timeout: 30000 });
      // Locator and page waits that are given no timeout of their own.
      page.setDefaultTimeout(15000);
      return page;
    },
    close,
  };

  try {
    const cdp = `http://127.0.0.1:${port}`;
    await waitFor(
      'the DevTools endpoint',
      async () => {
        if (!running()) throw new Error(`the program ended: ${output.slice(-2000)}`);
        return (await fetch(`${cdp}/json/version`, { signal: AbortSignal.timeout(2000) })).ok;
      },
      { timeout: 30000 },
    );
    browser = await bounded(
      'the DevTools connection',
      chromium.connectOverCDP(cdp, { noDefaults: true, timeout: 30000 }),
      35000,
    );
  } catch (e) {
    if (e instanceof WaitTimeout && !browser && running()) {
      const stack = await mainThreadStack(proc.pid);
      await close().catch(() => {});
      throw new StartStall(`${e.message}; the program printed: ${output.slice(-1500)}\nits main thread:\n${stack}`);
    }
    await close().catch(() => {});
    throw e;
  }
  return app;
}

// The program started and the pages of `views` found, in that order: the preamble of a suite. A
// page that never appears leaves no program behind.
export async function launchWithPages(views, options = {}) {
  const app = await launchApp(options);
  try {
    return { app, pages: await Promise.all(views.map((v) => app.page(v))) };
  } catch (e) {
    await app.close().catch(() => {});
    throw e;
  }
}

// A second WebChannel client inside a page, sharing the page's transport: it speaks the bridge
// wire itself (call(callId, method, argsJson) / reply / event), so the suite can send what the
// page program never would and see every event the page gets. Responses are routed by id; the
// page's own client keeps working. Runs in the page (its source is sent, not its closure).
function pageWire() {
  if (!window.__e2eWire) {
    window.__e2eEvents = [];
    window.__e2eWire = new Promise((resolve) => {
      const transport = window.qt.webChannelTransport;
      const pageHandler = transport.onmessage;
      const pending = new Map();
      let n = 0;
      const channel = new window.QWebChannel(transport, (ch) => {
        const bridge = ch.objects.bridge;
        bridge.reply.connect((id, ok, result) => {
          const done = pending.get(id);
          if (done) {
            pending.delete(id);
            done({ ok, result: JSON.parse(result) });
          }
        });
        bridge.event.connect((name, payloadJson) => {
          let payload = null;
          try {
            payload = JSON.parse(payloadJson);
          } catch {
            payload = payloadJson;
          }
          const at = Date.now();
          // The log lines of one frame come as one "log:entries" message; recorded as the page's
          // bridge module hands them on, one "log:entry" each.
          if (name === 'log:entries' && Array.isArray(payload)) {
            for (const entry of payload) window.__e2eEvents.push({ name: 'log:entry', payload: entry, at });
            return;
          }
          window.__e2eEvents.push({ name, payload, at });
        });
        resolve({
          call(method, argsJson) {
            const id = `e2e:${++n}`;
            return new Promise((r) => {
              pending.set(id, r);
              bridge.call(id, method, argsJson);
            });
          },
        });
      });
      // Far away from the page client's ids.
      channel.execId = 1e9;
      const mine = transport.onmessage;
      transport.onmessage = (message) => {
        let data = null;
        try {
          data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
        } catch {
          // not ours to judge
        }
        if (data && data.type === 10) {
          (channel.execCallbacks[data.id] ? mine : pageHandler)(message);
          return;
        }
        pageHandler(message);
        mine(message);
      };
    });
  }
  return window.__e2eWire;
}

// Every call has a bound that names its method (callBound unless `timeout` is given).
export async function wireCall(page, method, argsJson, { timeout = callBound(method) } = {}) {
  return bounded(
    `a reply to the bridge call ${method}`,
    page.evaluate(`(${pageWire})().then((w) => w.call(${JSON.stringify(method)}, ${JSON.stringify(argsJson)}))`),
    timeout,
  );
}

// From now on the page keeps every event it receives, in order of arrival, as { name, payload, at }
// (earlier ones are dropped). The recorder is connected once the call returns.
export async function recordEvents(page) {
  await bounded(
    `the event recorder in ${page.url()}`,
    page.evaluate(`(${pageWire})().then(() => { window.__e2eEvents.length = 0; })`),
    10000,
  );
}

export async function recordedEvents(page, name) {
  const all = await bounded(`the recorded events of ${page.url()}`, page.evaluate(() => window.__e2eEvents ?? []), 10000);
  return name ? all.filter((e) => e.name === name) : all;
}

// Waits until `pick` (given the recorded events) answers truthy; the failure lists what came.
export async function waitForEvents(page, what, pick, { timeout = 30000 } = {}) {
  let seen = [];
  try {
    return await waitFor(what, async () => {
      seen = await recordedEvents(page);
      return pick(seen);
    }, { timeout });
  } catch (e) {
    if (!(e instanceof WaitTimeout)) throw e;
    const brief = seen.filter((x) => x.name !== 'log:entry').map((x) => `${x.name} ${JSON.stringify(x.payload).slice(0, 160)}`);
    throw new WaitTimeout(`${e.message}; events so far (log entries left out): ${brief.join(' | ') || 'none'}`);
  }
}

// page.evaluate has no timeout of its own.
export async function evaluate(page, what, fn, arg, { timeout = 10000 } = {}) {
  return bounded(`${what} in ${page.url()}`, page.evaluate(fn, arg), timeout);
}

export async function call(page, method, ...args) {
  const r = await wireCall(page, method, JSON.stringify(args));
  if (!r.ok) throw new Error(`${method} failed: ${r.result}`);
  return r.result;
}

// X11 side: the windows as the display server sees them. A search that finds nothing exits 1,
// which counts as an empty answer; a run that hangs does not.
export async function xdotool(...args) {
  try {
    return (await run('xdotool', args)).stdout.trim();
  } catch (e) {
    if (e instanceof WaitTimeout) throw e;
    return (e.stdout ?? '').trim();
  }
}

// A process that has exited but was not yet reaped (state Z) counts as gone.
export function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

// The program's mapped top-level windows, tray icon included.
export async function visibleWindows(pid) {
  const ids = (await xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', '.')).split('\n').filter(Boolean);
  const out = [];
  for (const id of ids) {
    const name = await xdotool('getwindowname', id);
    let info;
    try {
      info = (await run('xwininfo', ['-id', id])).stdout;
    } catch (e) {
      if (e instanceof WaitTimeout) throw e;
      continue; // gone since the search
    }
    const width = Number(/Width: (\d+)/.exec(info)[1]);
    const height = Number(/Height: (\d+)/.exec(info)[1]);
    out.push({ id, name, width, height });
  }
  return out;
}

export async function windowByTitle(pid, title) {
  return (await visibleWindows(pid)).find((w) => w.name === title);
}

export async function minimumSize(id) {
  const { stdout } = await run('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  const m = /minimum size: (\d+) by (\d+)/.exec(stdout);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

// Destroyed or unmapped (a hidden window is unmapped, not destroyed).
async function windowGone(id) {
  try {
    return !/Map State: IsViewable/.test((await run('xwininfo', ['-id', id])).stdout);
  } catch (e) {
    if (e instanceof WaitTimeout) throw e;
    return true; // BadWindow: destroyed
  }
}

const CLOSE_ATTEMPT_BOUND = 5000;
// wm_close.py's exit code for a window that no longer exists.
const WM_CLOSE_GONE = 3;

// The close button of a window manager: WM_DELETE_WINDOW to the window, `win` as windowByTitle
// gives it. Confirmed: the window must be gone within a few seconds; the request is sent once more
// (a loaded X server may lose it), and then the failure names the window.
export async function closeWindow(win, { attempt: attemptBound = CLOSE_ATTEMPT_BOUND } = {}) {
  const label = `the window "${win.name}" (${win.id})`;
  for (let attempt = 1; attempt <= 2; attempt++) {
    const sent = await run('/usr/bin/python3', [join(here, 'wm_close.py'), win.id]).catch((e) => e);
    if (sent instanceof WaitTimeout) throw sent;
    if (sent instanceof Error && sent.code !== WM_CLOSE_GONE) throw new Error(`wm_close.py failed for ${label}: ${sent.stderr || sent.message}`);
    try {
      await waitFor(`${label} to close`, () => windowGone(win.id), { timeout: attemptBound });
      return;
    } catch (e) {
      if (!(e instanceof WaitTimeout)) throw e;
    }
  }
  throw new Error(`${label} was still shown ${attemptBound} ms after each of two WM_DELETE_WINDOW requests`);
}

// The app's icon in the system tray: a window of this program embedded in trayer's panel.
export async function trayIcon(pid) {
  const { stdout } = await run('xwininfo', ['-root', '-tree']);
  const ids = new Set((await xdotool('search', '--pid', String(pid), '--name', '.')).split('\n').filter(Boolean));
  const indent = (line) => line.length - line.trimStart().length;
  const lines = stdout.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (!/"panel": \("panel" "trayer"\)/.test(lines[i])) continue;
    const depth = indent(lines[i]);
    for (let j = i + 1; j < lines.length && (lines[j].trim() === '' || indent(lines[j]) > depth); j++) {
      const m = /^\s+(0x[0-9a-f]+) "[^"]*": \("[^"]*" "vellumo-client"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(lines[j]);
      if (!m || !ids.has(String(Number.parseInt(m[1], 16)))) continue;
      const [width, height, x, y] = [m[2], m[3], m[4], m[5]].map(Number);
      return { id: m[1], x, y, width, height };
    }
  }
  return null;
}

// Opens the tray icon's menu with a right click and picks an entry with the keyboard: `keys` as
// xdotool names them ("Up" from the top wraps to the last entry).
export async function trayMenu(pid, ...keys) {
  const icon = await waitFor('the tray icon', () => trayIcon(pid));
  await xdotool('mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'click', '3');
  await waitFor(`the tray menu (icon ${JSON.stringify(icon)})`, async () =>
    (await visibleWindows(pid)).some((w) => w.name === 'vellumo-client' && w.width > 64),
  );
  await xdotool('key', ...keys);
}

// Runtime.evaluate over a bare DevTools connection to the page at `url`. Playwright pauses every
// new target it sees, which would hang a page that calls window.open(); this does not.
export async function bareEvaluate(cdpPort, url, expression, { timeout = 10000 } = {}) {
  const require = createRequire(import.meta.url);
  const { ws: WebSocket } = require(join(dirname(require.resolve('playwright-core/package.json')), 'lib/utilsBundle.js'));
  const targets = await bounded(
    'the DevTools target list',
    async () => (await fetch(`http://127.0.0.1:${cdpPort}/json/list`, { signal: AbortSignal.timeout(timeout) })).json(),
    timeout,
  );
  const target = targets.find((t) => t.url === url);
  if (!target) throw new Error(`no page at ${url}`);
  const sock = new WebSocket(target.webSocketDebuggerUrl);
  try {
    await bounded(`a DevTools connection to ${url}`, new Promise((resolve, reject) => {
      sock.once('open', resolve);
      sock.once('error', reject);
    }), timeout);
    return await bounded(`the evaluation of ${JSON.stringify(expression)} in ${url}`, new Promise((resolve, reject) => {
      sock.on('message', (m) => {
        const d = JSON.parse(m);
        if (d.id !== 1) return;
        if (d.error) reject(new Error(d.error.message));
        else resolve(d.result.result.value);
      });
      sock.once('close', () => reject(new Error(`the DevTools connection to ${url} closed`)));
      sock.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
    }), timeout);
  } finally {
    sock.close();
  }
}

// A file dialog of the program, titled `title`, filled as a user would: the path typed into its file
// name field, then Return. A dialog that does not close is closed, so it cannot hold the next test.
export async function fillFileDialog(app, title, path, { timeout = 15000 } = {}) {
  const dialog = await waitFor(`the file dialog "${title}"`, () => windowByTitle(app.proc.pid, title), { timeout });
  try {
    await xdotool('windowfocus', '--sync', dialog.id);
    await xdotool('type', '--delay', '20', path);
    await xdotool('key', 'Return');
    await waitFor(`the file dialog "${title}" to close`, async () => (await windowByTitle(app.proc.pid, dialog.name)) === undefined, { timeout: 5000 });
  } catch (e) {
    if (await windowByTitle(app.proc.pid, dialog.name)) await closeWindow(dialog).catch(() => {});
    throw e;
  }
}

export async function screenshot(page, name) {
  const path = join(artifactsDir, name);
  await page.screenshot({ path, timeout: 15000 });
  return path;
}
