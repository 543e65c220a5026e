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

const run = promisify(execFile);
const here = new URL('.', import.meta.url).pathname;

export const artifactsDir = process.env.VELLUMO_E2E_ARTIFACTS ?? join(tmpdir(), 'vellumo-e2e');
mkdirSync(artifactsDir, { recursive: true });


export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, { timeout = 15000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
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

// A loopback port nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function launchApp({ env = {} } = {}) {
  const binary = process.env.VELLUMO_TESTHOST;
  if (!binary) throw new Error('VELLUMO_TESTHOST is not set (run through tests/e2e/run.sh)');
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'vellumo-e2e-home-'));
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

  const cdp = `http://127.0.0.1:${port}`;
  await waitFor('the DevTools endpoint', async () => (await fetch(`${cdp}/json/version`)).ok, { timeout: 30000 });
  const browser = await chromium.connectOverCDP(cdp, { noDefaults: true });

  const app = {
    proc,
    port,
    home,
    browser,
    exited,
    output: () => output,
    // The page of a view ("main", "logs", "batch") once its program has drawn.
    async page(view) {
      return waitFor(`the ${view} page`, async () => {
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
      });
    },
    async close() {
      await browser.close().catch(() => {});
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        await Promise.race([exited, sleep(10000)]);
        if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      }
    },
  };
  return app;
}

// A second WebChannel client inside a page, sharing the page's transport: it speaks the bridge
// wire itself (call(callId, method, argsJson) / reply / event), so the suite can send what the
// page program never would. Responses are routed by id; the page's own client keeps working.
export async function wireCall(page, method, argsJson) {
  return page.evaluate(
    async ([m, a]) => {
      if (!window.__e2eWire) {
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
      const wire = await window.__e2eWire;
      return wire.call(m, a);
    },
    [method, argsJson],
  );
}

export async function call(page, method, ...args) {
  const r = await wireCall(page, method, JSON.stringify(args));
  if (!r.ok) throw new Error(`${method} failed: ${r.result}`);
  return r.result;
}

// X11 side: the windows as the display server sees them.
export async function xdotool(...args) {
  const { stdout } = await run('xdotool', args).catch((e) => ({ stdout: e.stdout ?? '' }));
  return stdout.trim();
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
    const { stdout } = await run('xwininfo', ['-id', id]);
    const width = Number(/Width: (\d+)/.exec(stdout)[1]);
    const height = Number(/Height: (\d+)/.exec(stdout)[1]);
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

// The close button of a window manager: WM_DELETE_WINDOW to the window.
export async function closeWindow(id) {
  await run('/usr/bin/python3', [join(here, 'wm_close.py'), id]);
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

// Runtime.evaluate over a bare DevTools connection to the page at `url`. Playwright pauses every
// new target it sees, which would hang a page that calls window.open(); this does not.
export async function bareEvaluate(cdpPort, url, expression) {
  const require = createRequire(import.meta.url);
  const { ws: WebSocket } = require(join(dirname(require.resolve('playwright-core/package.json')), 'lib/utilsBundle.js'));
  const targets = await (await fetch(`http://127.0.0.1:${cdpPort}/json/list`)).json();
  const target = targets.find((t) => t.url === url);
  if (!target) throw new Error(`no page at ${url}`);
  const sock = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    sock.once('open', resolve);
    sock.once('error', reject);
  });
  try {
    return await new Promise((resolve, reject) => {
      sock.on('message', (m) => {
        const d = JSON.parse(m);
        if (d.id !== 1) return;
        if (d.error) reject(new Error(d.error.message));
        else resolve(d.result.result.value);
      });
      sock.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
    });
  } finally {
    sock.close();
  }
}

export async function screenshot(page, name) {
  const path = join(artifactsDir, name);
  await page.screenshot({ path });
  return path;
}
