// Recognition of the clipboard's image through the real program: the hotkey, the tray, the main
// page and the bridge, against the fake Pix2Text service. One launch is shared by the tests of this
// file, in order; the events are recorded in the log page, which lives as long as the program.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import {
  call,
  closeWindow,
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
  windowByTitle,
  wireCall,
  xdotool,
} from './lib/app.mjs';
import { clipboardText, makePng, offerClipboard } from './lib/clipboard.mjs';
import { course } from './lib/recognition.mjs';
import { installFakePython, servicePids, setPix2Text } from './lib/fake_runtime.mjs';

const MAIN = 'Vellumo 助手';

// The service's answer and what the program makes of it: \mathbfit becomes \mathbf, \textle
// becomes \le, the white space around goes.
const ANSWER = JSON.stringify({ results: ' \\mathbfit{x}\\textle 1\n' });
const TIDIED = '\\mathbf{x}\\le 1';

const READING = '公式识别 running 正在读取剪贴板图片...';
const RECOGNISING = '公式识别 running 正在识别公式...';
const COPIED = '公式识别 ready 识别结果已复制到剪贴板';


const results = (events) => events.filter((e) => e.name === 'ocr:result').map((e) => e.payload);

// Distinct images, so that a result can be traced to the clipboard content it came from.
const image = (w, h, seed) => makePng(w, h, (x, y) => [(x * seed) & 255, (y * 7 + seed) & 255, (x ^ y ^ seed) & 255]);

// The preview's image address, or null while the placeholder shows; never waits for the element.
const previewSrc = (page) => page.evaluate(() => document.querySelector('.preview img')?.getAttribute('src') ?? null);
const shownText = (page) => page.evaluate(() => document.querySelector('textarea.result-text')?.value ?? null);

function dataUrl(bytes) {
  return `data:image/png;base64,${bytes.toString('base64')}`;
}

describe('clipboard recognition', () => {
  let app;
  let main;
  let logs;
  let localAppData;
  let pidFile;
  let work;
  let requestFile;
  let owners = [];

  async function offer(bytes, type = 'image/png') {
    const owner = await offerClipboard(bytes, type, join(work, `clip-${owners.length}.${type === 'image/png' ? 'png' : 'txt'}`));
    owners.push(owner);
    return owner;
  }

  async function stopOwners() {
    const all = owners;
    owners = [];
    for (const o of all) await o.stop();
  }

  // A result record as the program must build it from `bytes` on the clipboard.
  function assertResultOf(result, bytes) {
    assert.equal(result.error, '');
    assert.equal(result.text, TIDIED);
    assert.equal(result.raw, ANSWER);
    assert.ok(result.imagePath.startsWith(join(localAppData, 'VellumoClient', 'clipboard') + '/'), result.imagePath);
    assert.match(result.imagePath, /\.png$/);
    assert.ok(readFileSync(result.imagePath).equals(bytes), 'the saved PNG is not the clipboard image byte for byte');
    assert.equal(result.imageDataUrl, dataUrl(bytes));
    // What the service got is that image too.
    const sent = JSON.parse(readFileSync(requestFile, 'utf8')).fields.find((f) => f.name === 'image');
    assert.equal(sent.hex, bytes.toString('hex'));
  }

  before(limited(90000, async () => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-recognition-'));
    requestFile = join(work, 'request.json');
    ({ app, pages: [main, logs] } = await launchWithPages(['main', 'logs']));
    localAppData = join(app.home, 'AppData', 'Local');
    pidFile = installFakePython(localAppData);
    setPix2Text(localAppData, { answer: { body: ANSWER }, record: requestFile });
  }));

  afterEach(limited(30000, stopOwners));

  after(limited(60000, async () => {
    await stopOwners().catch(() => {});
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  it('Ctrl+Alt+M with the main window closed brings it back, takes the clipboard image, then starts the service', limited(150000, async () => {
    // The start takes a while, so the clipboard can change under it: the image recognised is the
    // one there when the hotkey was pressed.
    setPix2Text(localAppData, { serve: { child: true, pid_file: pidFile, ready_delay: 3 } });
    const before = image(40, 20, 3);
    const later = image(64, 32, 11);
    await offer(before);

    await closeWindow(await waitFor('the main window', () => windowByTitle(app.proc.pid, MAIN)));
    await recordEvents(logs);
    await xdotool('key', 'ctrl+alt+m');
    await waitFor('the main window after the hotkey', () => windowByTitle(app.proc.pid, MAIN));

    await waitForEvents(logs, 'the service start to begin', (ev) => course(ev).includes('服务 running 正在启动 Pix2Text 服务...'));
    assert.ok(!course(await recordedEvents(logs)).includes('服务 ready Pix2Text 服务已启动'), 'the service was up before the image could change');
    await stopOwners();
    await offer(later);

    const events = await waitForEvents(logs, 'the end of the recognition', (ev) => course(ev).includes(COPIED) && ev, { timeout: 90000 });
    assert.deepEqual(course(events), [
      READING,
      '服务 running 正在启动 Pix2Text 服务...',
      '服务 ready Pix2Text 服务已启动',
      RECOGNISING,
      'ocr:result',
      COPIED,
    ]);
    const [result] = results(events);
    assertResultOf(result, before);
    assert.equal(await clipboardText(), TIDIED);

    // Started by the trigger: the service and its server child run.
    const pids = servicePids(pidFile);
    assert.equal(pids.length, 2, 'the service and its server child');
    assert.ok(pids.every(isRunning));

    // The fresh main page shows what arrived.
    main = await app.page('main');
    await waitFor('the recognised text in the main page', async () => (await shownText(main)) === TIDIED);
  }));

  it('with the service running, the hotkey recognises at once', limited(120000, async () => {
    const bytes = image(32, 32, 5);
    await offer(bytes);
    await recordEvents(logs);
    await xdotool('key', 'ctrl+alt+m');

    const events = await waitForEvents(logs, 'the end of the recognition', (ev) => course(ev).includes(COPIED) && ev);
    const port = (await call(logs, 'GetStatus')).pix2textPort;
    assert.deepEqual(course(events), [READING, `服务 ready Pix2Text 服务运行中:${port}`, RECOGNISING, 'ocr:result', COPIED]);
    assertResultOf(results(events)[0], bytes);
    assert.equal(await clipboardText(), TIDIED);
  }));

  // The window is made anew by the recognition's own show, and its page starts loading only then;
  // the show waits until that page listens, so the result sent right after still reaches it.
  it(
    'the main window the hotkey brings back shows that recognition',
    limited(120000, async () => {
      const bytes = image(30, 30, 17);
      await offer(bytes);
      await closeWindow(await waitFor('the main window', () => windowByTitle(app.proc.pid, MAIN)));
      await recordEvents(logs);
      await xdotool('key', 'ctrl+alt+m');
      await waitFor('the main window after the hotkey', () => windowByTitle(app.proc.pid, MAIN));
      await waitForEvents(logs, 'the end of the recognition', (ev) => course(ev).includes(COPIED));

      main = await app.page('main');
      // Given time to arrive; what the page then shows is the verdict.
      await waitFor('the recognised image in the main page', async () => (await previewSrc(main)) === dataUrl(bytes), {
        timeout: 10000,
      }).catch(() => {});
      const src = await previewSrc(main);
      assert.deepEqual(
        { image: src === dataUrl(bytes) ? 'the recognised image' : src && `${src.slice(0, 40)}...`, text: await shownText(main) },
        { image: 'the recognised image', text: TIDIED },
      );
    }),
  );

  it('a clipboard holding only text gives an error result and keeps the text', limited(90000, async () => {
    const text = 'plain words, no picture';
    const owner = await offer(Buffer.from(text), 'UTF8_STRING');
    await recordEvents(logs);

    const reply = await wireCall(main, 'RecognizeClipboardImage', '[]');
    assert.equal(reply.ok, false);
    assert.match(reply.result, /Clipboard does not contain an image\./);

    const events = await waitForEvents(logs, 'the result event', (ev) => course(ev).includes('ocr:result') && ev);
    await sleep(300); // nothing may follow the result
    // Said at once: nothing else is done for a clipboard without an image.
    assert.deepEqual(course(await recordedEvents(logs)), [READING, 'ocr:result']);
    const [result] = results(events);
    assert.deepEqual({ ...result, error: '' }, { text: '', raw: '', imagePath: '', imageDataUrl: '', error: '' });
    assert.equal(result.error, reply.result);

    assert.ok(owner.running(), 'the text lost its place on the clipboard');
    assert.equal(await clipboardText(), text);
    assert.equal((await call(main, 'GetStatus')).lastError, reply.result);
    // The main page shows the failure.
    await waitFor('the error box', async () => (await main.locator('.error-box').innerText().catch(() => '')).includes('Clipboard does not contain an image.'));
  }));

  it('the first tray entry recognises the clipboard image', limited(90000, async () => {
    const bytes = image(24, 48, 9);
    await offer(bytes);
    await recordEvents(logs);
    await trayMenu(app.proc.pid, 'Down', 'Return');
    const events = await waitForEvents(logs, 'the end of the tray recognition', (ev) => course(ev).includes(COPIED) && ev);
    assert.deepEqual(course(events).slice(-3), [RECOGNISING, 'ocr:result', COPIED]);
    assertResultOf(results(events)[0], bytes);
    assert.equal(await clipboardText(), TIDIED);
  }));

  it('"识别剪贴板图片" on the main page fills the preview and the text', limited(90000, async () => {
    // Another answer, so that the page cannot be showing an earlier result.
    const answer = JSON.stringify({ results: [{ text: 'a \\tiny b' }, { text: '\\boldmath c' }] });
    setPix2Text(localAppData, { answer: { body: answer } });
    const bytes = image(200, 90, 13);
    await offer(bytes);
    main = await app.page('main');
    const w = await windowByTitle(app.proc.pid, MAIN);
    assert.deepEqual([w.width, w.height], [1120, 760]);

    await main.getByRole('button', { name: '识别剪贴板图片' }).click();
    await waitFor('the preview', async () => (await previewSrc(main)) === dataUrl(bytes));
    assert.equal(await shownText(main), 'a  b\n c');
    const shownPath = await main.locator('.recognition-panel .path-line').innerText();
    assert.ok(readFileSync(shownPath).equals(bytes));
    await main.getByRole('button', { name: '识别剪贴板图片' }).waitFor();
    assert.equal(await clipboardText(), 'a  b\n c');

    const path = await screenshot(main, 'recognition-main.png');
    const png = readFileSync(path);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1120, 760]);
    setPix2Text(localAppData, { answer: { body: ANSWER } });
  }));

  it('a second copy runs on without the hotkey and says so in its status; the first keeps it', limited(150000, async () => {
    const second = await launchApp();
    try {
      const [secondMain, secondLogs] = await Promise.all([second.page('main'), second.page('logs')]);
      const status = await call(secondMain, 'GetStatus');
      assert.match(status.lastError, /^register hotkey Ctrl\+Alt\+M failed: \S/);
      await waitFor('the error box of the second copy', async () =>
        (await secondMain.locator('.error-box').innerText().catch(() => '')).startsWith('register hotkey Ctrl+Alt+M failed: '));

      // The hotkey still reaches the first copy only.
      const bytes = image(16, 16, 21);
      await offer(bytes);
      await Promise.all([recordEvents(logs), recordEvents(secondLogs)]);
      await xdotool('key', 'ctrl+alt+m');
      const events = await waitForEvents(logs, 'the first copy to recognise', (ev) => course(ev).includes(COPIED) && ev);
      assertResultOf(results(events)[0], bytes);
      assert.deepEqual(course(await recordedEvents(secondLogs)), []);

      assert.ok(isRunning(second.proc.pid), 'the second copy ended');
      assert.equal((await call(secondMain, 'GetStatus')).hotkey, 'Ctrl+Alt+M');
    } finally {
      await second.close();
    }
  }));
});
