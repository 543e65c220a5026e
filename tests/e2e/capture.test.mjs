// Region capture through the real program on a display with two monitors: a smaller one on the
// left and the primary one right of it (RandR monitors on an Xvfb screen of this file's own). Known pictures are shown on both; the hotkey, the tray and the main page's button
// start captures, a drag with real pointer input picks a region, and what reaches the service is
// compared pixel for pixel.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  artifactsDir,
  call,
  closeWindow,
  launchApp,
  limited,
  recordEvents,
  recordedEvents,
  run,
  sleep,
  trayMenu,
  visibleWindows,
  waitFor,
  waitForEvents,
  windowByTitle,
  xdotool,
} from './lib/app.mjs';
import { clipboardText, makePng } from './lib/clipboard.mjs';
import { course } from './lib/recognition.mjs';
import { installFakePython, setPix2Text } from './lib/fake_runtime.mjs';

const MAIN = 'Vellumo 助手';
const OVERLAY = '截图识别';
const ANSWER = JSON.stringify({ results: ' \\mathbfit{y}\n' });
const TIDIED = '\\mathbf{y}';

const PROMPT = '公式识别 running 请拖动鼠标框选要识别的区域（Esc 取消）';
const RECOGNISING = '公式识别 running 正在识别公式...';
const COPIED = '公式识别 ready 识别结果已复制到剪贴板';
const CANCELLED = '公式识别 ready 已取消截图识别';

// The monitors, in the server's pixels; the primary one carries the server's output.
const LEFT = { x: 0, y: 0, width: 560, height: 420 };
const RIGHT = { x: 560, y: 0, width: 840, height: 900 };

// A picture with every pixel different, placed on the screen at `at`.
const picture = (width, height, seed) => ({
  width,
  height,
  pixel: (x, y) => [(x + seed) & 255, (y * 3 + seed) & 255, (x * 5 + y * 7 + seed) & 255],
});

// The raw RGB bytes a picture has in `rect` (its own coordinates).
function expectedRgb(pic, rect) {
  const out = Buffer.alloc(rect.width * rect.height * 3);
  for (let y = 0; y < rect.height; y++)
    for (let x = 0; x < rect.width; x++) out.set(pic.pixel(rect.x + x, rect.y + y), (y * rect.width + x) * 3);
  return out;
}


describe('region capture on two screens', () => {
  let app;
  let main;
  let logs;
  let work;
  let localAppData;
  let requestFile;
  const helpers = [];
  const pictures = {
    left: { ...picture(240, 180, 11), at: { x: 40, y: 50 } },
    right: { ...picture(300, 200, 97), at: { x: RIGHT.x + 200, y: 600 } },
  };

  async function rgbOf(png) {
    const out = join(work, `${basename(png)}.rgb`);
    await run('convert', [png, '-depth', '8', `rgb:${out}`]);
    return readFileSync(out);
  }

  const overlays = async () => (await visibleWindows(app.proc.pid)).filter((w) => w.name === OVERLAY);
  const captureFiles = () => {
    try {
      return readdirSync(join(localAppData, 'VellumoClient', 'clipboard')).filter((f) => f.startsWith('capture_'));
    } catch {
      return [];
    }
  };

  // Drags between two points of the server's pixels with real pointer input; the overlay
  // screenshot is taken in the middle of the drag.
  async function drag(from, to, shot) {
    await xdotool('mousemove', String(from.x), String(from.y));
    await xdotool('mousedown', '1');
    await xdotool('mousemove', String((from.x + to.x) >> 1), String((from.y + to.y) >> 1));
    await xdotool('mousemove', String(to.x), String(to.y));
    if (shot) {
      await sleep(300);
      await run('import', ['-window', 'root', join(artifactsDir, shot)]);
    }
    await xdotool('mouseup', '1');
  }

  // The result of a capture: the saved file holds exactly `rect` of `pic`, and so does the request.
  async function assertRegion(result, pic, rect) {
    assert.equal(result.error, '');
    assert.equal(result.text, TIDIED);
    const folder = join(localAppData, 'VellumoClient', 'clipboard');
    assert.ok(result.imagePath.startsWith(folder + '/'), result.imagePath);
    assert.match(basename(result.imagePath), /^capture_\d+\.png$/);
    const rgb = await rgbOf(result.imagePath);
    assert.equal(rgb.length, rect.width * rect.height * 3, 'the saved region has the dragged size');
    assert.ok(rgb.equals(expectedRgb(pic, rect)), 'the saved region differs from the screen under the drag');
    const sent = JSON.parse(readFileSync(requestFile, 'utf8')).fields.find((f) => f.name === 'image');
    assert.equal(sent.hex, readFileSync(result.imagePath).toString('hex'));
    assert.equal(result.imageDataUrl, `data:image/png;base64,${readFileSync(result.imagePath).toString('base64')}`);
  }

  // A display of this file's own: the monitor layout changed here must not move the other files'
  // tray and windows. Xvfb picks a free number and tells it on descriptor 3.
  async function privateDisplay() {
    const server = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1400x900x24'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let number = '';
    server.stdio[3].on('data', (d) => (number += d));
    await waitFor('the private display to report its number', () => number.includes('\n'));
    process.env.DISPLAY = `:${number.trim()}`;
    const tray = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24'], {
      stdio: 'ignore',
    });
    return [tray, server];
  }

  before(limited(120000, async () => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-capture-'));
    requestFile = join(work, 'request.json');
    helpers.push(...(await privateDisplay()));
    await run('xrandr', ['--setmonitor', 'R', `${RIGHT.width}/220x${RIGHT.height}/240+${RIGHT.x}+${RIGHT.y}`, 'screen']);
    await run('xrandr', ['--setmonitor', 'L', `${LEFT.width}/150x${LEFT.height}/110+${LEFT.x}+${LEFT.y}`, 'none']);
    await run('xrandr', ['--output', 'screen', '--primary']);
    for (const [name, pic] of Object.entries(pictures)) {
      const file = join(work, `${name}.png`);
      writeFileSync(file, makePng(pic.width, pic.height, pic.pixel));
      helpers.unshift(spawn('display', ['-borderwidth', '0', '-geometry', `+${pic.at.x}+${pic.at.y}`, '-title', `picture-${name}`, file], { stdio: 'ignore' }));
    }
    // Shown where asked, before the program starts (its windows go elsewhere on the primary).
    for (const [name, pic] of Object.entries(pictures)) {
      const region = { x: 0, y: 0, width: pic.width, height: pic.height };
      const shot = join(work, `check-${name}.png`);
      await waitFor(`the ${name} picture on the screen`, async () => {
        await run('import', ['-window', 'root', '-crop', `${pic.width}x${pic.height}+${pic.at.x}+${pic.at.y}`, '+repage', shot]);
        return (await rgbOf(shot)).equals(expectedRgb(pic, region));
      });
    }
    app = await launchApp();
    [main, logs] = await Promise.all([app.page('main'), app.page('logs')]);
    localAppData = join(app.home, 'AppData', 'Local');
    installFakePython(localAppData);
    setPix2Text(localAppData, { answer: { body: ANSWER }, record: requestFile });
  }));

  after(limited(60000, async () => {
    await app?.close();
    for (const h of helpers) h.kill('SIGKILL');
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  it('Ctrl+Alt+Shift+M: one overlay per screen, a drag on the left screen is recognised', limited(150000, async () => {
    await recordEvents(logs);
    await xdotool('key', 'ctrl+alt+shift+m');
    const shown = await waitFor('an overlay on each screen', async () => {
      const o = await overlays();
      return o.length === 2 && o;
    });
    assert.deepEqual(shown.map((o) => `${o.width}x${o.height}`).sort(), ['560x420', '840x900']);
    assert.equal(await windowByTitle(app.proc.pid, MAIN), undefined, 'the main window is out of the picture');
    const pic = pictures.left;
    await drag({ x: pic.at.x + 20, y: pic.at.y + 30 }, { x: pic.at.x + 120, y: pic.at.y + 90 }, 'capture-overlay.png');

    const events = await waitForEvents(logs, 'the end of the recognition', (ev) => course(ev).includes(COPIED) && ev, {
      timeout: 90000,
    });
    const c = course(events);
    assert.equal(c[0], PROMPT);
    assert.deepEqual(c.slice(-3), [RECOGNISING, 'ocr:result', COPIED]);
    const [result] = events.filter((e) => e.name === 'ocr:result').map((e) => e.payload);
    await assertRegion(result, pic, { x: 20, y: 30, width: 100, height: 60 });
    assert.equal(await clipboardText(), TIDIED);
    assert.deepEqual(await overlays(), []);
    await waitFor('the main window back', () => windowByTitle(app.proc.pid, MAIN));
  }));

  it('the main page button, a drag on the primary screen, the result in the page', limited(150000, async () => {
    main = await app.page('main');
    await recordEvents(logs);
    await main.getByRole('button', { name: '截图识别', exact: true }).click();
    await waitFor('an overlay on each screen', async () => (await overlays()).length === 2);
    const pic = pictures.right;
    await drag({ x: pic.at.x + 250, y: pic.at.y + 150 }, { x: pic.at.x + 50, y: pic.at.y + 10 });
    const events = await waitForEvents(logs, 'the end of the recognition', (ev) => course(ev).includes(COPIED) && ev, {
      timeout: 90000,
    });
    const [result] = events.filter((e) => e.name === 'ocr:result').map((e) => e.payload);
    await assertRegion(result, pic, { x: 50, y: 10, width: 200, height: 140 });
    await waitFor('the region in the main page', async () => {
      const [text, src] = await main.evaluate(() => [
        document.querySelector('textarea.result-text')?.value,
        document.querySelector('.preview img')?.getAttribute('src'),
      ]);
      return text === TIDIED && src === result.imageDataUrl;
    });
    await main.screenshot({ path: join(artifactsDir, 'capture-result.png'), timeout: 15000 });
  }));

  it('Ctrl+Alt+Shift+M held down: one capture, and Esc after the release still cancels it', limited(90000, async () => {
    const files = captureFiles();
    await recordEvents(logs);
    await xdotool('keydown', 'ctrl+alt+shift+m');
    await waitFor('an overlay on each screen', async () => (await overlays()).length === 2);
    await sleep(700);
    await xdotool('keyup', 'ctrl+alt+shift+m');
    await sleep(300);
    await xdotool('key', 'Escape');
    const events = await waitForEvents(logs, 'the cancelled notice', (ev) => course(ev).includes(CANCELLED) && ev);
    await waitFor('the overlays gone', async () => (await overlays()).length === 0);
    await sleep(500);
    const all = course(await recordedEvents(logs));
    assert.ok(all.every((e) => e === PROMPT || e === CANCELLED), JSON.stringify(all));
    assert.equal(all.filter((e) => e === CANCELLED).length, 1, JSON.stringify(events));
    assert.ok(!(await call(logs, 'GetStatus')).lastError.includes('截图'), 'a repeat left an error behind');
    assert.deepEqual(captureFiles(), files);
  }));

  it('the tray entry 截图识别, then Esc: no file, no result, a cancelled notice', limited(90000, async () => {
    // The main window goes first: it may lie over the tray (the tray sits where the monitors put it).
    await closeWindow(await waitFor('the main window', () => windowByTitle(app.proc.pid, MAIN)));
    const files = captureFiles();
    await recordEvents(logs);
    await trayMenu(app.proc.pid, 'Down', 'Down', 'Return');
    await waitFor('an overlay on each screen', async () => (await overlays()).length === 2);
    await xdotool('key', 'Escape');
    const events = await waitForEvents(logs, 'the cancelled notice', (ev) => course(ev).includes(CANCELLED) && ev);
    assert.deepEqual(course(events), [PROMPT, CANCELLED]);
    await waitFor('the overlays gone', async () => (await overlays()).length === 0);
    await sleep(500);
    assert.deepEqual(course(await recordedEvents(logs)), [PROMPT, CANCELLED], 'nothing after the cancel');
    assert.deepEqual(captureFiles(), files);
    assert.equal(await windowByTitle(app.proc.pid, MAIN), undefined, 'a cancelled capture brings no window up');
  }));
});
