// The suite's own bounds: a wait that never ends must fail, and say what it waited for; a close
// must be confirmed. The program under test is not started here.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { describe, it } from 'node:test';
import { WaitTimeout, bounded, closeWindow, limited, waitFor, waitsInProgress } from './lib/app.mjs';

const never = () => new Promise(() => {});

describe('bounds of the end-to-end waits', () => {
  it('bounded passes results through and fails a wait that never ends, naming it', limited(10000, async () => {
    const cases = [
      { name: 'value', work: Promise.resolve(7), expect: { value: 7 } },
      { name: 'function', work: async () => 'done', expect: { value: 'done' } },
      { name: 'rejection', work: () => Promise.reject(new Error('own failure')), expect: { error: /^own failure$/ } },
      {
        name: 'synchronous throw',
        work: () => {
          throw new Error('thrown at once');
        },
        expect: { error: /^thrown at once$/ },
      },
      { name: 'never', work: never(), expect: { error: /^timed out after 50 ms waiting for the never-answered reply$/, timeout: true } },
    ];
    for (const c of cases) {
      const what = c.name === 'never' ? 'the never-answered reply' : c.name;
      const got = await bounded(what, c.work, 50).then((value) => ({ value }), (error) => ({ error }));
      if ('value' in c.expect) {
        assert.deepEqual(got, { value: c.expect.value }, c.name);
      } else {
        assert.match(got.error?.message ?? '', c.expect.error, c.name);
        assert.equal(got.error instanceof WaitTimeout, Boolean(c.expect.timeout), c.name);
      }
    }
    assert.deepEqual(waitsInProgress(), [], 'settled waits are no longer listed');
  }));

  it('waitFor bounds each check, not only the time between checks', limited(10000, async () => {
    let checks = 0;
    const err = await waitFor('a check that hangs', () => (++checks, never()), { timeout: 300, attempt: 100 }).catch((e) => e);
    assert.ok(err instanceof WaitTimeout, String(err));
    assert.match(err.message, /^timed out after 300 ms waiting for a check that hangs: a check took over \d+ ms$/);
    assert.ok(checks >= 2, `checks: ${checks}`);

    let n = 0;
    assert.equal(await waitFor('the third check', () => (++n >= 3 ? `check ${n}` : null), { interval: 1 }), 'check 3');
    const failing = await waitFor('a check that throws', () => {
      throw new Error('not yet');
    }, { timeout: 50, interval: 1 }).catch((e) => e);
    assert.match(failing.message, /^timed out after 50 ms waiting for a check that throws: not yet$/);
  }));

  it('a test that runs out of time lists the waits that held it', limited(10000, async () => {
    const body = limited(100, () => bounded('a reply to the bridge call PickPDF', never(), 1000));
    const err = await body().catch((e) => e);
    assert.match(err.message, /^ran out of its 100 ms while waiting for a reply to the bridge call PickPDF \(for \d+ ms\)$/);
  }));

  it('closeWindow sends the close again once, then names the window that stayed', limited(30000, async (t) => {
    if (!process.env.DISPLAY) {
      t.skip('no X display (run through tests/e2e/run.sh)');
      return;
    }
    const cases = [
      { name: 'closes at once', ignore: 0, requests: 1 },
      { name: 'first close lost', ignore: 1, requests: 2 },
      { name: 'never closes', ignore: 5, requests: 2, error: true },
    ];
    for (const c of cases) {
      const title = `stubborn ${c.ignore}`;
      const helper = spawn('/usr/bin/python3', [new URL('./lib/stubborn_window.py', import.meta.url).pathname, title, String(c.ignore)], {
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      try {
        const lines = createInterface({ input: helper.stdout })[Symbol.asyncIterator]();
        const id = (await bounded(`the window id of ${title}`, lines.next(), 10000)).value;
        const closed = await closeWindow({ id, name: title }, { attempt: 1000 }).then(() => null, (e) => e);
        if (c.error) {
          assert.equal(closed?.message, `the window "${title}" (${id}) was still shown 1000 ms after each of two WM_DELETE_WINDOW requests`, c.name);
        } else {
          assert.equal(closed, null, c.name);
        }
        // The helper reports each request it got, and ends when it obeys one.
        const seen = [];
        for (let i = 0; i < c.requests; i++) seen.push((await bounded(`request ${i + 1} to ${title}`, lines.next(), 10000)).value);
        assert.deepEqual(seen, Array.from({ length: c.requests }, (_, i) => `request ${i + 1}`), c.name);
        if (!c.error) assert.equal((await bounded(`${title} to end`, lines.next(), 10000)).done, true, c.name);
      } finally {
        helper.kill('SIGKILL');
        if (helper.exitCode === null && helper.signalCode === null) await bounded(`${title} to end`, once(helper, 'exit'), 5000);
      }
    }
  }));
});
