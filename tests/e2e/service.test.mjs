// The recognition service through the real program: started from the page bridge on the fake
// interpreter, and gone with the program.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { call, isRunning, launchApp, limited, waitFor, waitForExit } from './lib/app.mjs';
import { installFakePython, servicePids } from './lib/fake_runtime.mjs';

describe('recognition service', () => {
  it(
    'StartPix2Text runs the service on a port from 18898 up; quitting leaves no service process',
    limited(150000, async () => {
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

        const pids = servicePids(pidFile);
        assert.equal(pids.length, 2, 'the service and its server child');
        assert.ok(pids.every(isRunning));

        app.proc.kill('SIGTERM');
        const { code, signal } = await waitForExit(app, 'the program to exit after SIGTERM');
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.output());
        await waitFor('the service processes to end', () => pids.every((p) => !isRunning(p)), { timeout: 10000 });
      } finally {
        await app.close();
      }
    }),
  );
});
