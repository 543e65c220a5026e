// Self-update through the real program against a loopback update site: the version check from the
// start-up, the bridge, the main page and the tray; the signed installer download, its failures,
// and the installation after the program has gone. Only a signed release manifest for this platform
// and a newer, offered version lets an installer through.

import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  call,
  closeWindow,
  descendants,
  isRunning,
  launchApp,
  launchWithPages,
  limited,
  recordEvents,
  recordedEvents,
  screenshot,
  sleep,
  trayMenu,
  waitFor,
  waitForEvents,
  waitForExit,
  windowByTitle,
  wireCall,
} from './lib/app.mjs';
import { INSTALLER, makeSigningKey, manifestOf, publish, startUpdateSite } from './lib/update_site.mjs';

const MAIN = 'Vellumo 助手';
const BOM = '\uFEFF';

const updateTasks = (events) =>
  events.filter((e) => e.name === 'task:update' && e.payload.kind === '自动更新').map((e) => `${e.payload.status} ${e.payload.message}`);
const updateInfos = (events) => events.filter((e) => e.name === 'update:info').map((e) => e.payload);

// A stand-in installer: records its arguments, the time it ran (ms since the epoch) and whether the
// client `pid` was still running then (an ended, unreaped process counts as gone).
function stubInstaller(record, pid = 0) {
  return Buffer.from(
    `#!/bin/sh\nif kill -0 ${pid} 2>/dev/null && ! grep -qs '^State:[[:space:]]*Z' /proc/${pid}/status; then c=client-running; else c=client-gone; fi\n` +
      `{ echo "$@"; date +%s%3N; echo $c; } > '${record}.part' && mv '${record}.part' '${record}'\n`,
  );
}

const leftovers = (dir) =>
  existsSync(dir) ? readdirSync(dir).filter((n) => n.startsWith('vellumo-update-') || n === 'run_vellumo_installer.sh') : [];
// Downloaded installers live in the user's private data folder, never in the temporary folder.
const updatesDir = (app) => join(app.home, 'AppData', 'Local', 'VellumoClient', 'updates');

describe('self-update', () => {
  let site;
  let key;
  let app;
  let main;
  let logs;
  let work;
  let temp;

  before(limited(90000, async () => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-update-'));
    temp = mkdtempSync(join(work, 'tmp-'));
    key = makeSigningKey();
    site = await startUpdateSite();
    site.set('version.txt', { body: `${BOM}0.2.4\n` });
    ({ app, pages: [main, logs] } = await launchWithPages(['main', 'logs'], {
      env: { VELLUMO_UPDATE_BASE_URL: site.base, VELLUMO_UPDATE_PUBKEY: key.publicHex, TMPDIR: temp },
    }));
    await recordEvents(logs);
  }));

  after(limited(60000, async () => {
    await app?.close();
    await site?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  // The program waits in the tray, its main window closed, when the start-up check finds news.
  it('the start-up check asks about 30 s after start and brings the main window up for an offer', limited(90000, async () => {
    await closeWindow(await waitFor('the main window', () => windowByTitle(app.proc.pid, MAIN)));
    const events = await waitForEvents(logs, 'the start-up check', (ev) => updateTasks(ev).length > 0 && ev, { timeout: 75000 });
    const [request] = site.requests;
    assert.equal(request.path, '/update/version.txt');
    assert.equal(request.headers['user-agent'], 'vellumo-client/0.2.3');
    assert.equal(request.headers['cache-control'], 'no-cache');
    assert.deepEqual(updateInfos(events), [{
      currentVersion: '0.2.3', latestVersion: '0.2.4', baseUrl: site.base, versionUrl: `${site.base}/version.txt`,
      updateAvailable: true, error: '',
    }]);
    // Quiet, but an offer is news all the same.
    assert.deepEqual(updateTasks(events), ['available 发现新版本 0.2.4（当前 0.2.3），点击「立即更新」开始下载']);
    await waitFor('the main window', () => windowByTitle(app.proc.pid, MAIN));
    assert.equal(site.requests.length, 1);
    main = await app.page('main');
  }));

  it(
    'the main window the start-up check brought up shows the offer',
    limited(30000, async () => {
      const banner = main.locator('[data-testid="update-banner"]');
      await banner.waitFor({ timeout: 10000 }).catch(() => {});
      assert.equal(await banner.count(), 1, 'no update banner');
    }),
  );

  it('CheckForUpdate reads the version file', limited(90000, async () => {
    const cases = [
      // name, version file, expected latest version or error
      ['the current version with CR LF', '0.2.3\r\n', { latest: '0.2.3', available: false }],
      ['a byte-order mark before 0.2.4', `${BOM}0.2.4`, { latest: '0.2.4', available: true }],
      // Only a newer version is offered: an older one would be refused after its download.
      ['an older version, white space around', ' \t0.2.2\n\n', { latest: '0.2.2', available: false }],
      ['no version at all', 'v0.2.4', { error: '远端版本号无法识别：v0.2.4' }],
      ['only a byte-order mark and white space', `${BOM} \r\n`, { error: '远端 version.txt 为空' }],
      ['no version file', null, { error: '更新版本请求失败: HTTP 404' }],
    ];
    for (const [name, file, want] of cases) {
      site.set('version.txt', file === null ? null : { body: file });
      await recordEvents(logs);
      const reply = await wireCall(main, 'CheckForUpdate', '[]');
      const events = await waitForEvents(logs, `the outcome of "${name}"`, (ev) => updateTasks(ev).length > 0 && ev);
      if (want.error) {
        assert.deepEqual(reply, { ok: false, result: want.error }, name);
        assert.deepEqual(updateTasks(events), [`error ${want.error}`], name);
        assert.deepEqual(updateInfos(events), [], name);
        continue;
      }
      assert.equal(reply.ok, true, name);
      assert.deepEqual(reply.result, {
        currentVersion: '0.2.3', latestVersion: want.latest, baseUrl: site.base, versionUrl: `${site.base}/version.txt`,
        updateAvailable: want.available, error: '',
      }, name);
      assert.deepEqual(updateInfos(events), [reply.result], name);
      assert.deepEqual(updateTasks(events), [
        want.available ? `available 发现新版本 ${want.latest}（当前 0.2.3），点击「立即更新」开始下载` : 'ready 当前已是最新版本 0.2.3',
      ], name);
    }
  }));

  it('"检查更新" shows the banner for an offer, "稍后" hides it, and a later offer from the tray shows it again', limited(120000, async () => {
    const banner = main.locator('[data-testid="update-banner"]');
    const notice = main.locator('[data-testid="notice"]');
    const checkButton = main.getByRole('button', { name: '检查更新' });

    site.set('version.txt', { body: '0.2.3\r\n' });
    await checkButton.click();
    await waitFor('the "up to date" notice', async () => (await notice.innerText()).includes('当前已是最新版本 0.2.3'));
    assert.equal(await banner.count(), 0);

    site.set('version.txt', { body: `${BOM}0.2.4` });
    await checkButton.click();
    await banner.waitFor();
    assert.deepEqual((await banner.innerText()).split('\n').slice(0, 2), ['发现新版本 0.2.4', '当前 0.2.3，点击「立即更新」下载并自动安装']);
    await screenshot(main, 'update-banner.png');

    await banner.getByRole('button', { name: '稍后' }).click();
    await banner.waitFor({ state: 'detached' });

    // The tray's "检查更新" is its sixth entry (截图识别 is the second).
    await recordEvents(logs);
    await trayMenu(app.proc.pid, 'Down', 'Down', 'Down', 'Down', 'Down', 'Down', 'Return');
    await waitForEvents(logs, 'the offer from the tray check', (ev) => updateInfos(ev).some((i) => i.updateAvailable));
    await banner.waitFor();
    assert.ok(await windowByTitle(app.proc.pid, MAIN));
    assert.ok((await banner.innerText()).startsWith('发现新版本 0.2.4'));
  }));

  it('PerformUpdate fails, keeps no file and keeps running for every flaw of the release', limited(180000, async () => {
    const record = join(work, 'installed');
    const installer = stubInstaller(record);
    const other = makeSigningKey();
    // The check before offered 0.2.4: a release of that version for this platform is what is asked for.
    const release = (bend = {}, signer = key) => {
      const manifest = manifestOf(installer, bend);
      return { installer: { body: installer }, manifest: { body: manifest }, signature: { body: signer.sign(manifest) } };
    };
    const good = release();
    const cases = [
      // name, what the site serves, expected error (text or pattern), expected log line
      ['the installer missing', { ...good, installer: null }, '下载安装包失败: HTTP 404', '下载安装包失败: HTTP 404'],
      ['the body cut short', { ...good, installer: { body: installer, cut: 20 } }, /\S/, /^下载中断: /],
      ['the manifest missing', { ...good, manifest: null }, '下载更新清单失败: HTTP 404', '下载更新清单失败: HTTP 404'],
      ['the signature missing', { ...good, signature: null }, '下载更新清单签名失败: HTTP 404', '下载更新清单签名失败: HTTP 404'],
      ['a short signature', { ...good, signature: { body: good.signature.body.subarray(0, 32) } },
        '更新清单签名无效: 应为 64 字节，实为 32 字节', '更新清单签名无效: 应为 64 字节，实为 32 字节'],
      ['a manifest signed by another key', release({}, other), '更新清单签名校验失败，未下载或安装任何内容',
        '更新清单签名校验失败，未下载或安装任何内容'],
      ['an older release signed long ago', release({ version: '0.2.2' }),
        '更新清单的版本 0.2.2 不比当前版本 0.2.3 新，拒绝安装', '更新清单的版本 0.2.2 不比当前版本 0.2.3 新，拒绝安装'],
      ['another version than the one offered', release({ version: '0.2.5' }),
        '更新清单的版本 0.2.5 与检查到的新版本 0.2.4 不一致', '更新清单的版本 0.2.5 与检查到的新版本 0.2.4 不一致'],
      ['the other platform\'s release', release({ platform: 'windows-amd64' }),
        '更新清单属于其他平台: windows-amd64（本机 linux-x86_64）', '更新清单属于其他平台: windows-amd64（本机 linux-x86_64）'],
      ['a digest of other bytes', release({ sha256: '0'.repeat(64) }),
        '安装包 SHA-256 与更新清单不符，已删除下载的文件，未安装任何内容', '安装包 SHA-256 与更新清单不符，已删除下载的文件，未安装任何内容'],
      ['more bytes than the manifest says', release({ size: installer.length - 1 }), /^more than the expected/, /^下载中断: more than the expected/],
    ];
    for (const [name, served, error, logLine] of cases) {
      publish(site, served);
      await recordEvents(logs);
      const reply = await wireCall(main, 'PerformUpdate', '[]');
      assert.equal(reply.ok, false, name);
      if (typeof error === 'string') assert.equal(reply.result, error, name);
      else assert.match(reply.result, error, name);
      const events = await waitForEvents(logs, `the error update of "${name}"`, (ev) => updateTasks(ev).length >= 2 && ev);
      assert.deepEqual(updateTasks(events), ['running 正在下载安装包...', `error ${reply.result}`], name);
      const lines = events.filter((e) => e.name === 'log:entry' && e.payload.scope === '自动更新').map((e) => e.payload.line);
      assert.equal(lines[0], `> GET ${site.base}/${INSTALLER}`, name);
      assert.ok(lines.some((l) => (typeof logLine === 'string' ? l === logLine : logLine.test(l))), `${name}: ${lines.join(' | ')}`);
      assert.deepEqual(leftovers(temp), [], name);
      assert.deepEqual(leftovers(updatesDir(app)), [], name);
    }
    // Nothing quits behind the failures.
    await sleep(1500);
    assert.ok(isRunning(app.proc.pid), 'the program ended after a failed update');
    assert.equal((await call(main, 'GetStatus')).appVersion, '0.2.3');
    assert.equal(existsSync(record), false, 'an installer ran');
  }));
});

describe('self-update with a signed release', () => {
  it('PerformUpdate answers, the program exits with code 0, and only then the installer runs with --silent', limited(150000, async (t) => {
    const work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-update-ok-'));
    const temp = mkdtempSync(join(work, 'tmp-'));
    const record = join(work, 'installed');
    const key = makeSigningKey();
    const site = await startUpdateSite();
    const app = await launchApp({ env: { VELLUMO_UPDATE_BASE_URL: site.base, VELLUMO_UPDATE_PUBKEY: key.publicHex, TMPDIR: temp } });
    const installer = stubInstaller(record, app.proc.pid);
    const manifest = manifestOf(installer);
    publish(site, { installer: { body: installer }, manifest: { body: manifest }, signature: { body: key.sign(manifest) } });
    try {
      const [main, logs] = await Promise.all([app.page('main'), app.page('logs')]);
      await recordEvents(logs);
      const children = descendants(app.proc.pid);

      assert.equal(await call(main, 'PerformUpdate'), null);
      const answered = Date.now();
      // Until the script has run, the private updates folder holds the installer and the script;
      // the shared temporary folder holds nothing.
      const updates = updatesDir(app);
      assert.deepEqual(leftovers(temp), []);
      assert.equal(statSync(updates).mode & 0o777, 0o700);
      const downloaded = leftovers(updates).filter((n) => /^vellumo-update-\d+\.run$/.test(n));
      assert.equal(downloaded.length, 1, `in ${updates}: ${readdirSync(updates)}`);
      const downloadedPath = join(updates, downloaded[0]);
      assert.ok(readFileSync(downloadedPath).equals(installer));
      assert.equal(statSync(downloadedPath).mode & 0o777, 0o700);
      assert.ok(existsSync(join(updates, 'run_vellumo_installer.sh')), 'the script is not there');
      assert.deepEqual(updateTasks(await recordedEvents(logs)), ['running 正在下载安装包...', 'running 下载完成，3 秒后开始安装并自动重启应用...']);

      const { code, signal } = await waitForExit(app, 'the program to exit after the update');
      const exited = Date.now();
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.output());
      await waitFor('the program\'s children to end', () => children.every((p) => !isRunning(p)), { timeout: 5000 });

      await waitFor('the installer to run', () => existsSync(record), { timeout: 20000 });
      const [args, ranAt, client] = readFileSync(record, 'utf8').trim().split('\n');
      assert.equal(args, '--silent');
      t.diagnostic(`exit ${exited - answered} ms and installer ${Number(ranAt) - answered} ms after the answer`);
      // The script waits for the client to end, not for a fixed time.
      assert.equal(client, 'client-gone', 'the installer started while the client still ran');
      await waitFor('the script to remove itself', () => !existsSync(join(updates, 'run_vellumo_installer.sh')), { timeout: 5000 });
      assert.ok(existsSync(downloadedPath), 'the installer file was removed');
    } finally {
      await app.close();
      await site.close();
      rmSync(work, { recursive: true, force: true });
    }
  }));
});

describe('an unsigned development build', () => {
  it('says it cannot update itself instead of offering an update', limited(120000, async () => {
    const site = await startUpdateSite();
    site.set('version.txt', { body: '0.2.4\n' });
    const app = await launchApp({ env: { VELLUMO_UPDATE_BASE_URL: site.base, VELLUMO_UPDATE_PUBKEY: '' } });
    try {
      const main = await app.page('main');
      const notice = main.locator('[data-testid="notice"]');
      await main.getByRole('button', { name: '检查更新' }).click();
      const said = '发现新版本 0.2.4（当前 0.2.3），但此版本为未签名的开发版本，无法自动更新，请手动下载安装';
      await waitFor('the notice that this build cannot update itself', async () => (await notice.innerText()).includes(said));
      assert.equal(await main.locator('[data-testid="update-banner"]').count(), 0, 'an update was offered');
      await screenshot(main, 'update-unsigned-build.png');
      // Nothing is downloaded for it either.
      const reply = await wireCall(main, 'PerformUpdate', '[]');
      assert.deepEqual(reply, { ok: false, result: '此版本为未签名的开发版本，无法自动更新' });
      assert.deepEqual(site.requests.map((r) => r.path), ['/update/version.txt']);
    } finally {
      await app.close();
      await site.close();
    }
  }));
});
