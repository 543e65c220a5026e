// The recognition service through the real program: started from the page bridge on the fake
// interpreter, and gone with the program.

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { call, isRunning, launchApp, waitFor } from './lib/app.mjs';

const fakes = new URL('../fakes/', import.meta.url).pathname;

// The private Python of this run is the fake interpreter, everything Pix2Text needs installed; its
// service runs the HTTP server in a child process, like the real package. Returns the pid file.
function installFakePython(localAppData) {
  const bin = join(localAppData, 'Programs', 'Python', 'Python312', 'bin');
  mkdirSync(bin, { recursive: true });
  const pidFile = join(localAppData, 'service-pids');
  writeFileSync(
    join(bin, 'fake_state.json'),
    JSON.stringify({
      modules: ['PIL', 'pix2text', 'anyio', 'fastapi', 'starlette', 'uvicorn', 'multipart'],
      packages: {
        pix2text: '1.1.4', pillow: '10.0.0', anyio: '4.0.0', fastapi: '0.110.0',
        starlette: '0.36.0', uvicorn: '0.29.0', 'python-multipart': '0.0.9',
      },
      pix2text: { serve: { child: true, pid_file: pidFile } },
    }),
  );
  const python = join(bin, 'python3');
  writeFileSync(python, `#!/bin/sh\nVELLUMO_FAKE_PYTHON_HOME="$(dirname "$0")" exec python3 -S ${fakes}fake_python.py "$@"\n`);
  chmodSync(python, 0o755);
  return pidFile;
}

describe('recognition service', () => {
  it('StartPix2Text runs the service on a port from 18898 up; quitting leaves no service process', async () => {
    const app = await launchApp();
    try {
      const main = await app.page('main');
      const pidFile = installFakePython(join(app.home, 'AppData', 'Local'));

      const status = await call(main, 'StartPix2Text');
      assert.equal(status.pix2textStatus, 'Running');
      assert.ok(status.pix2textPort >= 18898, `port ${status.pix2textPort}`);
      const again = await call(main, 'GetStatus');
      assert.equal(again.pix2textStatus, 'Running');
      assert.equal(again.pix2textPort, status.pix2textPort);

      const pids = readFileSync(pidFile, 'utf8').trim().split('\n').map((l) => Number(l.split(' ')[1]));
      assert.equal(pids.length, 2, 'the service and its server child');
      assert.ok(pids.every(isRunning));

      app.proc.kill('SIGTERM');
      const { code, signal } = await app.exited;
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.output());
      await waitFor('the service processes to end', () => pids.every((p) => !isRunning(p)), { timeout: 10000 });
    } finally {
      await app.close();
    }
  });
});
