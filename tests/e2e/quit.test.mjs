// The ways out of the program: the tray's "退出", the session ending under it, and a run that
// cannot start.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import {
  bounded,
  call,
  descendants,
  isRunning,
  launchApp,
  limited,
  trayMenu,
  waitFor,
  waitForExit,
  windowByTitle,
  wireCall,
} from './lib/app.mjs';
import { installFakePython, servicePids } from './lib/fake_runtime.mjs';

async function expectCleanExit(app, children, how) {
  const { code, signal } = await waitForExit(app, `the program to exit after ${how}`);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.output());
  // Give the engine's processes a moment to follow their parent.
  const alive = await waitFor('the children to end', () => {
    const left = children.filter(isRunning);
    return left.length === 0 ? [] : null;
  }, { timeout: 5000 }).catch(() => children.filter(isRunning));
  assert.deepEqual(alive, [], 'child processes outlived the program');
}

// "退出" is the last entry: Up from the top wraps to it.
const QUIT_KEYS = ['Up', 'Return'];

describe('quitting', () => {
  it('"退出" in the tray menu ends the program with code 0 and no child left', limited(90000, async () => {
    const app = await launchApp();
    try {
      await app.page('main');
      const children = descendants(app.proc.pid);
      assert.ok(children.length > 0, 'the web engine runs in child processes');
      await trayMenu(app.proc.pid, ...QUIT_KEYS);
      await expectCleanExit(app, children, '"退出"');
    } finally {
      await app.close();
    }
  }));

  it('"退出" with the recognition service running stops it and exits with code 0', limited(150000, async () => {
    const app = await launchApp();
    try {
      const main = await app.page('main');
      const pidFile = installFakePython(join(app.home, 'AppData', 'Local'));
      const status = await call(main, 'StartPix2Text');
      assert.equal(status.pix2textStatus, 'Running');
      const pids = servicePids(pidFile);
      assert.equal(pids.length, 2, 'the service and its server child');
      assert.ok(pids.every(isRunning));

      const children = descendants(app.proc.pid);
      await trayMenu(app.proc.pid, ...QUIT_KEYS);
      await expectCleanExit(app, children, '"退出"');
      const left = await waitFor('the service processes to end', () => pids.every((p) => !isRunning(p)), {
        timeout: 10000,
      }).catch(() => pids.filter(isRunning));
      assert.equal(left, true, `service processes left: ${left}`);
    } finally {
      await app.close();
    }
  }));

  it('"退出" with a file dialog open answers its call and exits with code 0', limited(90000, async () => {
    const app = await launchApp();
    try {
      const main = await app.page('main');
      const pick = wireCall(main, 'PickPDF', '[]').then(
        (reply) => ({ reply }),
        (error) => ({ error }),
      );
      await waitFor('the file dialog', () => windowByTitle(app.proc.pid, '选择 PDF 文件'));
      const children = descendants(app.proc.pid);
      await trayMenu(app.proc.pid, ...QUIT_KEYS);
      await expectCleanExit(app, children, '"退出"');
      // Either the answer reached the page before it went, or the page went first; a cancelled
      // dialog (an empty path) it must not be.
      const { reply, error } = await bounded('the PickPDF call to settle', pick, 15000);
      if (reply) assert.deepEqual(reply, { ok: false, result: 'the application is closing' });
      else assert.match(error.message, /closed/);
    } finally {
      await app.close();
    }
  }));

  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    it(`${sig} quits the way "退出" does`, limited(90000, async () => {
      const app = await launchApp();
      try {
        await app.page('main');
        const children = descendants(app.proc.pid);
        app.proc.kill(sig);
        await expectCleanExit(app, children, sig);
      } finally {
        await app.close();
      }
    }));
  }

  it('without a display it exits with code 1 and a dated line on standard error', limited(30000, async () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.QT_QPA_PLATFORM;
    const proc = spawn(process.env.VELLUMO_TESTHOST, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => (err += d));
    const exited = new Promise((r) => proc.on('exit', r));
    try {
      const code = await bounded('the program without a display to exit', exited, 20000);
      assert.equal(code, 1);
      assert.match(err, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S/);
    } finally {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    }
  }));
});
