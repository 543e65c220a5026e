// The ways out of the program: the tray's "退出", the session ending under it, and a run that
// cannot start.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { describe, it } from 'node:test';
import { descendants, isRunning, launchApp, sleep, trayIcon, visibleWindows, waitFor, xdotool } from './lib/app.mjs';

async function expectCleanExit(app, children) {
  const { code, signal } = await Promise.race([
    app.exited,
    sleep(20000).then(() => ({ code: 'still running', signal: null })),
  ]);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.output());
  // Give the engine's processes a moment to follow their parent.
  const alive = await waitFor('the children to end', () => {
    const left = children.filter(isRunning);
    return left.length === 0 ? [] : null;
  }, { timeout: 5000 }).catch(() => children.filter(isRunning));
  assert.deepEqual(alive, [], 'child processes outlived the program');
}

describe('quitting', () => {
  it('"退出" in the tray menu ends the program with code 0 and no child left', async () => {
    const app = await launchApp();
    try {
      await app.page('main');
      const children = descendants(app.proc.pid);
      assert.ok(children.length > 0, 'the web engine runs in child processes');
      const icon = await waitFor('the tray icon', () => trayIcon(app.proc.pid));
      await xdotool('mousemove', String(icon.x + icon.width / 2), String(icon.y + icon.height / 2), 'click', '3');
      await waitFor('the tray menu', async () =>
        (await visibleWindows(app.proc.pid)).some((w) => w.name === 'vellumo-client' && w.width > 64),
      );
      // Up from the top wraps to the last entry, "退出".
      await xdotool('key', 'Up', 'Return');
      await expectCleanExit(app, children);
    } finally {
      await app.close();
    }
  });

  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    it(`${sig} quits the way "退出" does`, async () => {
      const app = await launchApp();
      try {
        await app.page('main');
        const children = descendants(app.proc.pid);
        app.proc.kill(sig);
        await expectCleanExit(app, children);
      } finally {
        await app.close();
      }
    });
  }

  it('without a display it exits with code 1 and a dated line on standard error', async () => {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.QT_QPA_PLATFORM;
    const proc = spawn(process.env.VELLUMO_TESTHOST, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => (err += d));
    const code = await new Promise((r) => proc.on('exit', r));
    assert.equal(code, 1);
    assert.match(err, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S/);
  });
});
