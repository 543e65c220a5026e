// The desktop program against the smallest Qt WebEngine window (bench/shell_reference.cpp), in one
// run under Xvfb: start-up until the main page has its first GetStatus answer, PSS of the process
// tree once settled, idle CPU of the tree, and GetStatus with a warm cache through the page bridge.
// Prints rows for scripts/bench.sh. Run through bench/shell_startup.sh.

import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium, descendants, sleep, waitFor, wireCall } from '../tests/e2e/lib/app.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 5);
// SECTIONS=startup,idle,status,flood picks some (all by default), for profiling one at a time.
const sections = new Set((process.env.SECTIONS ?? 'startup,idle,status,flood').split(','));
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 60);
const STATUS_CALLS = 200;
const repo = resolve(new URL('..', import.meta.url).pathname);
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
let nextPort = 9700;

const note = (text) => process.stderr.write(`  ${text}\n`);
function row(metric, ours, reference, ratio, goal, met) {
  process.stdout.write(`row\t${metric}\t${ours}\t${reference}\t${ratio.toFixed(2)}\t${goal}\t${met ? 'yes' : 'NO'}\n`);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.max(0, Math.ceil(0.95 * xs.length) - 1)];

function treeOf(pid) {
  return [pid, ...descendants(pid)];
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      total += Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
    } catch {
      // gone
    }
  }
  return total;
}

// "main 120 MiB, renderer 80 MiB, ...": where the memory of a tree sits.
function pssByProcess(pids) {
  return pids
    .map((pid) => {
      try {
        const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
        const type = cmd.find((a) => a.startsWith('--type='))?.slice(7) ?? 'main';
        return `${type} ${(pssKiB([pid]) / 1024).toFixed(0)}`;
      } catch {
        return null;
      }
    })
    .filter(Boolean)
    .join(', ');
}

// utime + stime of the processes, in clock ticks.
function cpuTicks(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone
    }
  }
  return total;
}

// A fresh profile: nothing installed, every outside address unreachable.
function profile() {
  const home = mkdtempSync(join(tmpdir(), 'vellumo-bench-home-'));
  return {
    home,
    env: {
      HOME: home,
      LOCALAPPDATA: join(home, 'AppData', 'Local'),
      VELLUMO_PYTHON_MIRROR: 'http://127.0.0.1:9/mirror',
      VELLUMO_PACKAGE_INDEX: 'http://127.0.0.1:9/simple',
      VELLUMO_UPDATE_BASE_URL: 'http://127.0.0.1:9/update',
    },
  };
}

// The fake interpreter as the profile's installed Python, behaving as `state` says; its folder.
function installFakePython(p, state) {
  const install = join(p.env.LOCALAPPDATA, 'Programs', 'Python', 'Python312', 'bin');
  mkdirSync(install, { recursive: true });
  const python = join(install, 'python3');
  writeFileSync(python, `#!/bin/sh\nVELLUMO_FAKE_PYTHON_HOME="$(dirname "$0")" exec python3 -S "${repo}/tests/fakes/fake_python.py" "$@"\n`);
  chmodSync(python, 0o755);
  writeFileSync(join(install, 'fake_state.json'), JSON.stringify(state));
  return install;
}

// Starts a program and waits until its page shows `ready`; the time from the launch to that.
async function launch(binary, ready, extraEnv = {}) {
  const port = nextPort++;
  const started = performance.now();
  const proc = spawn(binary, [], {
    env: { ...process.env, ...extraEnv, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    stdio: 'ignore',
  });
  const exited = new Promise((r) => proc.on('exit', r));
  await waitFor(`DevTools of ${binary}`, async () => (await fetch(`http://127.0.0.1:${port}/json/version`)).ok, {
    timeout: 30000,
    interval: 10,
  });
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  const page = await waitFor(`the page of ${binary} to be ready`, async () => {
    for (const p of browser.contexts().flatMap((c) => c.pages())) {
      if (await p.evaluate(ready).catch(() => false)) return p;
    }
    return null;
  }, { timeout: 30000, interval: 10 });
  const startup = performance.now() - started;
  return {
    proc,
    browser,
    page,
    startup,
    async stop() {
      await browser.close().catch(() => {});
      proc.kill('SIGTERM');
      await Promise.race([exited, sleep(10000)]);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    },
  };
}

const app = process.env.VELLUMO_TESTHOST;
const ref = process.env.SHELL_REFERENCE;
const refReady = () => document.documentElement.dataset.view === 'reference';
// The main page draws a placeholder status first; the installed Python version appears with the
// first GetStatus answer.
const appReady = () =>
  document.documentElement.dataset.view === 'main' &&
  (document.querySelector('.main-header .meta')?.textContent ?? '').includes('Python 3.12.10');

// --- start-up and memory ---
if (sections.has('startup')) {
  const runs = { app: [], ref: [] };
  const programs = [['ref', ref, refReady], ['app', app, appReady]];
  // One launch of each first, not counted: the first launch after a build reads every library from
  // disk, and whichever program came first would pay for both.
  for (const [, binary, ready] of programs) {
    const p = profile();
    await (await launch(binary, ready, p.env)).stop();
    rmSync(p.home, { recursive: true, force: true });
  }
  for (let i = 0; i < ROUNDS; i++) {
    // Which goes first alternates, so neither always launches into the other's leftovers.
    for (const [name, binary, ready] of i % 2 ? [...programs].reverse() : programs) {
      const p = profile();
      const l = await launch(binary, ready, p.env);
      await l.browser.close();
      await sleep(3000);
      const pids = treeOf(l.proc.pid);
      runs[name].push({ startup: l.startup, pss: pssKiB(pids), processes: pids.length, detail: pssByProcess(pids) });
      await l.stop();
      rmSync(p.home, { recursive: true, force: true });
    }
    note(`round ${i + 1}: start-up ${runs.app.at(-1).startup.toFixed(0)} ms vs ${runs.ref.at(-1).startup.toFixed(0)} ms, ` +
      `PSS ${(runs.app.at(-1).pss / 1024).toFixed(0)} MiB (${runs.app.at(-1).detail}) vs ` +
      `${(runs.ref.at(-1).pss / 1024).toFixed(0)} MiB (${runs.ref.at(-1).detail})`);
  }
  // Paired: each round's ratio comes from two launches side by side, so a machine that others load
  // moves both; the median of the rounds' ratios is the figure.
  const startupApp = median(runs.app.map((r) => r.startup));
  const startupRef = median(runs.ref.map((r) => r.startup));
  const startupRatio = median(runs.app.map((r, i) => r.startup / runs.ref[i].startup));
  row('launch -> main page answered its first GetStatus, vs a bare one-view window (median of paired ratios)',
    `${startupApp.toFixed(0)} ms`, `${startupRef.toFixed(0)} ms`, startupRatio, '<= 1.1', startupRatio <= 1.1);
  const pssApp = median(runs.app.map((r) => r.pss)) / 1024;
  const pssRef = median(runs.ref.map((r) => r.pss)) / 1024;
  row(`PSS of the process tree, 3 windows (${median(runs.app.map((r) => r.processes))} processes) vs the bare window`,
    `${pssApp.toFixed(0)} MiB`, `${pssRef.toFixed(0)} MiB`, pssApp / pssRef, '<= 1.2', pssApp / pssRef <= 1.2);
}

// --- idle CPU: both programs side by side, settled, nobody attached ---
if (sections.has('idle')) {
  const pa = profile();
  const pr = profile();
  const a = await launch(app, appReady, pa.env);
  const r = await launch(ref, refReady, pr.env);
  await a.browser.close();
  await r.browser.close();
  await sleep(5000);
  const t0 = [cpuTicks(treeOf(a.proc.pid)), cpuTicks(treeOf(r.proc.pid))];
  const start = performance.now();
  await sleep(IDLE_SECONDS * 1000);
  const seconds = (performance.now() - start) / 1000;
  const t1 = [cpuTicks(treeOf(a.proc.pid)), cpuTicks(treeOf(r.proc.pid))];
  await a.stop();
  await r.stop();
  rmSync(pa.home, { recursive: true, force: true });
  rmSync(pr.home, { recursive: true, force: true });
  const percent = (i) => (100 * (t1[i] - t0[i])) / ticksPerSecond / seconds;
  row(`idle CPU of the process tree over ${IDLE_SECONDS} s, % of one core`, `${percent(0).toFixed(2)} %`,
    `${percent(1).toFixed(2)} %`, percent(0) / 0.3, '<= 0.3 % (ratio to it <= 1)', percent(0) <= 0.3);
}

// --- GetStatus with a warm cache through the page bridge ---
if (sections.has('status')) {
  const p = profile();
  // The fake interpreter as the installed Python, and an xclip that counts its runs: every process
  // a status report could start is one of these two.
  const install = installFakePython(p, {
    modules: ['PIL', 'pix2text', 'anyio', 'fastapi', 'starlette', 'uvicorn', 'multipart'],
    packages: { pix2text: '1.1.4', pillow: '10.0.0' },
  });
  const tools = join(p.home, 'tools');
  mkdirSync(tools);
  const xclipCalls = join(p.home, 'xclip-calls');
  writeFileSync(join(tools, 'xclip'), `#!/bin/sh\necho run >> '${xclipCalls}'\nexit 1\n`);
  chmodSync(join(tools, 'xclip'), 0o755);
  const processes = () =>
    [join(install, 'fake_calls.jsonl'), xclipCalls]
      .map((f) => (existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter(Boolean).length : 0))
      .reduce((x, y) => x + y, 0);

  const a = await launch(app, appReady, { ...p.env, PATH: `${tools}:${process.env.PATH}` });
  const first = await wireCall(a.page, 'GetStatus', '[]');
  if (!first.ok || !first.result.pix2textReady) throw new Error(`the fake runtime is not ready: ${JSON.stringify(first)}`);
  const before = processes();
  const times = await a.page.evaluate(async (n) => {
    const wire = await window.__e2eWire;
    const t = [];
    for (let i = 0; i < n; i++) {
      const s = performance.now();
      const r = await wire.call('GetStatus', '[]');
      t.push(performance.now() - s);
      if (!r.ok) throw new Error(`GetStatus failed: ${r.result}`);
    }
    return t;
  }, STATUS_CALLS);
  const started = processes() - before;
  await a.stop();
  rmSync(p.home, { recursive: true, force: true });
  const q = p95(times);
  note(`GetStatus through the page bridge: median ${median(times).toFixed(2)} ms, p95 ${q.toFixed(2)} ms, ` +
    `${started} processes started in ${STATUS_CALLS} calls`);
  row(`GetStatus, warm cache, through the page bridge: p95 of ${STATUS_CALLS} calls (processes started)`,
    `${q.toFixed(2)} ms (${started})`, '-', q / 5, '<= 5 ms, 0 processes', q <= 5 && started === 0);
}

// --- the log under a flood, through the real program ---
// EnsureRuntime installs Pix2Text with a pip that prints FLOOD_LINES lines; meanwhile a round trip
// into the log page every 50 ms, timed from outside, and the RSS of the process tree sampled.
if (sections.has('flood')) {
  const FLOOD_LINES = Number(process.env.FLOOD_LINES ?? 50000);
  const p = profile();
  // Everything but Pix2Text: EnsureRuntime installs it, and pip floods the log doing so.
  installFakePython(p, {
    modules: ['PIL', 'anyio', 'fastapi', 'starlette', 'uvicorn', 'multipart'],
    packages: { pillow: '10.0.0' },
    install_lines: FLOOD_LINES,
  });
  const a = await launch(app, appReady, p.env);
  const logsPage = await waitFor('the log page', async () => {
    for (const pg of a.browser.contexts().flatMap((c) => c.pages())) {
      if (await pg.evaluate(() => document.documentElement.dataset.view).catch(() => null) === 'logs') return pg;
    }
    return null;
  }, { timeout: 30000, interval: 50 });
  // Shown, as when someone watches the install: the page draws what arrives.
  const opened = await wireCall(a.page, 'OpenLogWindow', '[]');
  if (!opened.ok) throw new Error(`OpenLogWindow failed: ${JSON.stringify(opened.result)}`);
  await sleep(2000);
  const rssKiB = () => treeOf(a.proc.pid).reduce((sum, pid) => {
    try {
      return sum + Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch {
      return sum;
    }
  }, 0);
  const rssBefore = rssKiB();
  let rssPeak = rssBefore;
  // Per process, for the note: where the growth sits.
  const rssOf = (pid) => {
    try {
      return Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    } catch {
      return 0;
    }
  };
  const kindOf = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').find((x) => x.startsWith('--type='))?.slice(7) ?? 'main';
    } catch {
      return '?';
    }
  };
  const perBefore = new Map(treeOf(a.proc.pid).map((pid) => [pid, rssOf(pid)]));
  const perPeak = new Map(perBefore);
  const cpuBefore = new Map(treeOf(a.proc.pid).map((pid) => [pid, cpuTicks([pid])]));
  const started = performance.now();
  let done = false;
  const ensure = wireCall(a.page, 'EnsureRuntime', '[]', { timeout: 300000 }).finally(() => { done = true; });
  const trips = [];
  // The same round trip into the browser process alone (its GUI thread, no page): tells a slow
  // program from a slow renderer.
  const browserSide = await a.browser.newBrowserCDPSession();
  const browserTrips = [];
  while (!done) {
    const b = performance.now();
    await browserSide.send('Browser.getVersion');
    browserTrips.push(performance.now() - b);
    const s = performance.now();
    await logsPage.evaluate(() => document.querySelector('[data-testid="log-pane"]')?.textContent?.length ?? 0);
    trips.push(performance.now() - s);
    rssPeak = Math.max(rssPeak, rssKiB());
    for (const pid of perBefore.keys()) perPeak.set(pid, Math.max(perPeak.get(pid), rssOf(pid)));
    await sleep(Math.max(0, 50 - (performance.now() - s)));
  }
  const ensured = await ensure;
  const perProcess = [...perBefore.keys()].map((pid) =>
    `${kindOf(pid)} ${(perBefore.get(pid) / 1024).toFixed(0)}->${(perPeak.get(pid) / 1024).toFixed(0)} MiB ` +
    `${((cpuTicks([pid]) - cpuBefore.get(pid)) / ticksPerSecond).toFixed(2)} s CPU`).join(', ');
  const seconds = (performance.now() - started) / 1000;
  // The last lines on the page once the flood is over: the page kept up.
  const lastLine = await waitFor('the flood\'s last line in the log page', () => logsPage.evaluate(
    () => (document.querySelector('[data-testid="log-pane"]')?.textContent ?? '').includes('Successfully installed')), { timeout: 60000 });
  await a.stop();
  rmSync(p.home, { recursive: true, force: true });
  if (!ensured.ok) throw new Error(`EnsureRuntime failed under the flood: ${JSON.stringify(ensured.result).slice(0, 300)}`);
  const q = p95(trips);
  // For profiling: when in the flood the slow trips came.
  if (process.env.FLOOD_TRIPS) note(`trips (ms, in order): ${trips.map((t) => t.toFixed(0)).join(' ')}`);
  const growth = (rssPeak - rssBefore) / 1024;
  note(`flood of ${FLOOD_LINES} lines: EnsureRuntime ${seconds.toFixed(1)} s, ${trips.length} round trips into the log page, ` +
    `median ${median(trips).toFixed(0)} ms, p95 ${q.toFixed(0)} ms, max ${Math.max(...trips).toFixed(0)} ms ` +
    `(into the browser process alone: p95 ${p95(browserTrips).toFixed(0)} ms, max ${Math.max(...browserTrips).toFixed(0)} ms); ` +
    `RSS of the tree ${(rssBefore / 1024).toFixed(0)} -> peak ${(rssPeak / 1024).toFixed(0)} MiB (${perProcess}); ` +
    `last line shown: ${Boolean(lastLine)}`);
  row(`log page round trip every 50 ms during a ${FLOOD_LINES}-line pip flood: p95 (trips in ${seconds.toFixed(1)} s)`,
    `${q.toFixed(0)} ms (${trips.length})`, '-', q / 100, '<= 100 ms', q <= 100);
  // The program's own process: the renderer's share (its JavaScript heap until the next
  // collection) and the fake pip's are in the note.
  const mainGrowth = (perPeak.get(a.proc.pid) - perBefore.get(a.proc.pid)) / 1024;
  row(`RSS growth of the program (main process) during that flood (tree: +${growth.toFixed(0)} MiB)`,
    `${mainGrowth.toFixed(0)} MiB`, `${(perBefore.get(a.proc.pid) / 1024).toFixed(0)} MiB before`, mainGrowth / 50,
    '<= 50 MiB', mainGrowth <= 50);
}
