// Start-up time (launch until the page has drawn) and memory (PSS of the whole process tree once
// settled) of vellumo-testhost against the smallest Qt WebEngine window, measured in one run.
// Run through bench/shell_startup.sh.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { chromium, descendants, sleep, waitFor } from '../tests/e2e/lib/app.mjs';

const ROUNDS = Number(process.env.ROUNDS ?? 3);
let port = 9700;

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

async function measure(binary, view) {
  const p = port++;
  const started = performance.now();
  const proc = spawn(binary, [], {
    env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${p}` },
    stdio: 'ignore',
  });
  const exited = new Promise((r) => proc.on('exit', r));
  await waitFor('DevTools', async () => (await fetch(`http://127.0.0.1:${p}/json/version`)).ok, { timeout: 30000, interval: 20 });
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${p}`, { noDefaults: true });
  await waitFor(`the ${view} page`, async () => {
    for (const page of browser.contexts().flatMap((c) => c.pages())) {
      const drawn = await page.evaluate(() => document.documentElement.dataset.view ?? null).catch(() => null);
      if (drawn === view && (view !== 'main' || (await page.locator('.status-strip').count()) > 0)) return true;
    }
    return false;
  }, { timeout: 30000, interval: 20 });
  const startup = performance.now() - started;
  await browser.close();
  await sleep(3000);
  const pids = [proc.pid, ...descendants(proc.pid)];
  const pss = pssKiB(pids);
  proc.kill('SIGTERM');
  await exited;
  return { startup, pss, processes: pids.length };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const runs = { app: [], ref: [] };
for (let i = 0; i < ROUNDS; i++) {
  runs.ref.push(await measure(process.env.SHELL_REFERENCE, 'reference'));
  runs.app.push(await measure(process.env.VELLUMO_TESTHOST, 'main'));
}
const row = (name, r) => ({
  name,
  startupMs: Math.round(median(r.map((x) => x.startup))),
  pssMiB: Math.round(median(r.map((x) => x.pss)) / 1024),
  processes: median(r.map((x) => x.processes)),
});
const app = row('vellumo (3 windows, 1 shown)', runs.app);
const ref = row('one QWebEngineView', runs.ref);
console.table([app, ref]);
console.log(`start-up ratio ${(app.startupMs / ref.startupMs).toFixed(2)}, memory ratio ${(app.pssMiB / ref.pssMiB).toFixed(2)} (medians of ${ROUNDS})`);
