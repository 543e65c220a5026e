// A user's first run on the real Pix2Text, through the real program: a profile with no models, the
// runtime button (checks on the real interpreter, the model step fetching the stand-in set from the
// hub stand-in), the real service loading them, a clipboard recognition, a PDF with and without a
// page range, a batch with a damaged file, and quitting. Run by the sealed real-toolkit phase
// (tests/realtoolkit/run.sh), which names the interpreter, the stand-in set and the package index.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import {
  call,
  descendants,
  isRunning,
  launchWithPages,
  limited,
  processesWith,
  recordEvents,
  recordedEvents,
  screenshot,
  visibleWindows,
  waitFor,
  waitForEvents,
  wireCall,
  xdotool,
} from './lib/app.mjs';
import { clipboardText, makePng, offerClipboard } from './lib/clipboard.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PYTHON = process.env.VELLUMO_PYTHON_EXE;
const SET = process.env.VELLUMO_STANDIN_SET;
const LANGUAGES = 'en,ch_sim';
// What the stand-in models read (make_standins.py): every formula region, every line with ink.
const FORMULA = 'x^{2}';
const WORD = 'marble';
const MINUTE = 60000;

const count = (text, part) => text.split(part).length - 1;
// A bridge call that runs the real toolkit (its imports alone take tens of seconds on a loaded machine).
async function slowCall(page, method, ...args) {
  const r = await wireCall(page, method, JSON.stringify(args), { timeout: 6 * MINUTE });
  assert.ok(r.ok, `${method} failed: ${r.result}`);
  return r.result;
}
// The last update of a kind that is not "running": how its step ended.
const ended = (kind) => (ev) => ev.filter((e) => e.name === 'task:update' && e.payload.kind === kind && e.payload.status !== 'running').at(-1);
const sample = (out, pages) => execFileSync(PYTHON, [join(REPO, 'tests', 'realtoolkit', 'standin_models', 'sample_pdf.py'), SET, out, String(pages)]);

// The hub stand-in serving the set under the real repository names, as a process of this test.
async function startHub(content) {
  const proc = spawn('python3', [join(REPO, 'tests', 'fakes', 'hub_standin.py'), '--content', content], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const url = await waitFor('the hub stand-in to print its address', () => (out.includes('\n') ? out.split('\n')[0].trim() : null), {
    timeout: 30000,
  });
  return { url, stop: () => proc.kill('SIGKILL') };
}

describe('the first run on the real toolkit', () => {
  let app;
  let main;
  let hub;
  let work;
  let localAppData;
  const owners = [];

  before(limited(2 * MINUTE, async () => {
    assert.ok(PYTHON && SET, 'VELLUMO_PYTHON_EXE and VELLUMO_STANDIN_SET name the real toolkit and the stand-in set (tests/realtoolkit/run.sh)');
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-first-run-'));
    hub = await startHub(join(SET, 'content.json'));
    ({ app, pages: [main] } = await launchWithPages(['main'], {
      env: {
        VELLUMO_PYTHON_EXE: PYTHON,
        VELLUMO_PYTHON_VERSION: process.env.VELLUMO_PYTHON_VERSION ?? '3.11',
        VELLUMO_PACKAGE_INDEX: process.env.VELLUMO_PACKAGE_INDEX ?? 'http://127.0.0.1:9/simple',
        VELLUMO_MODEL_SOURCES: hub.url,
      },
    }));
    localAppData = join(app.home, 'AppData', 'Local');
  }));

  after(limited(MINUTE, async () => {
    for (const o of owners) await o.stop().catch(() => {});
    await app?.close();
    hub?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  it('"安装/修复运行环境" checks the real interpreter and fetches the models with its progress bar', limited(12 * MINUTE, async () => {
    const models = join(localAppData, 'VellumoClient', 'models');
    assert.ok(!existsSync(join(models, 'vellumo-models.json')), 'a profile with no models');
    await recordEvents(main);
    await main.getByRole('button', { name: '安装/修复运行环境' }).click();
    const done = await waitForEvents(main, 'the runtime step to end', ended('运行环境'), { timeout: 10 * MINUTE });
    assert.equal(done.payload.status, 'ready', `${done.payload.message}\n${(await call(main, 'GetStatus')).lastError}`);
    const progress = await recordedEvents(main, 'model:progress');
    assert.ok(progress.length > 0, 'the model step showed its progress');
    assert.equal(progress.at(-1).payload.doneBytes, progress.at(-1).payload.totalBytes);
    const record = JSON.parse(readFileSync(join(models, 'vellumo-models.json'), 'utf8'));
    assert.ok(record.files.length > 0 && record.toolkit.startsWith('pix2text '), JSON.stringify(record));
  }));

  it('"启动识别服务" starts the real service on the stand-in models', limited(8 * MINUTE, async () => {
    await recordEvents(main);
    await main.getByRole('button', { name: '启动识别服务' }).click();
    const done = await waitForEvents(main, 'the service start to end', ended('服务'), { timeout: 7 * MINUTE });
    assert.equal(done.payload.status, 'ready', `${done.payload.message}\n${(await call(main, 'GetStatus')).lastError}`);
    assert.equal((await call(main, 'GetStatus')).pix2textStatus, 'Running');
  }));

  it('Ctrl+Alt+M with an image on the clipboard: the known answer on the clipboard, in the preview and in the history', limited(5 * MINUTE, async () => {
    // White paper with one dark line below the formula region the stand-in reports.
    const png = makePng(600, 300, (x, y) => (x >= 80 && x < 280 && y >= 150 && y < 170 ? [15, 15, 15] : [255, 255, 255]));
    owners.push(await offerClipboard(png, 'image/png', join(work, 'clip.png')));
    await recordEvents(main);
    await xdotool('key', 'ctrl+alt+m');
    const [result] = await waitForEvents(main, 'the recognition result', (ev) => {
      const r = ev.filter((e) => e.name === 'ocr:result');
      return r.length > 0 && r.map((e) => e.payload);
    }, { timeout: 4 * MINUTE });
    assert.equal(result.error, '');
    assert.ok(result.text.includes(FORMULA) && result.text.includes(WORD), result.text);
    await waitFor('the answer on the clipboard', async () => (await clipboardText()).includes(FORMULA));
    await waitFor('the formula drawn in the preview', async () => (await main.locator('.katex').count()) > 0, { timeout: 30000 });
    await screenshot(main, 'first-run-recognition.png');
    const history = await call(main, 'GetHistory', '');
    assert.equal(history.length, 1);
    assert.equal(history[0].text, result.text);
  }));

  it('"截图识别" over a region of the screen: the same answer', limited(5 * MINUTE, async () => {
    // A picture on the screen (white paper, one dark line below the formula region), on top of
    // the program's window; the drag covers it and a little around it.
    const at = { x: 700, y: 420 };
    const file = join(work, 'on-screen.png');
    writeFileSync(file, makePng(600, 300, (x, y) => (x >= 80 && x < 280 && y >= 150 && y < 170 ? [15, 15, 15] : [255, 255, 255])));
    const viewer = spawn('display', ['-borderwidth', '0', '-geometry', `+${at.x}+${at.y}`, '-title', 'picture', file], { stdio: 'ignore' });
    owners.push({ stop: async () => viewer.kill('SIGKILL') });
    await waitFor('the picture on the screen', async () => (await xdotool('search', '--name', '^picture$')).trim() !== '');
    await recordEvents(main);
    await xdotool('key', 'ctrl+alt+shift+m');
    await waitFor('the capture overlay', async () => (await visibleWindows(app.proc.pid)).some((w) => w.name === '截图识别'), {
      timeout: 30000,
    });
    await xdotool('mousemove', String(at.x + 2), String(at.y + 2));
    await xdotool('mousedown', '1');
    await xdotool('mousemove', String(at.x + 300), String(at.y + 150));
    await xdotool('mousemove', String(at.x + 598), String(at.y + 298));
    await xdotool('mouseup', '1');
    const [result] = await waitForEvents(main, 'the capture\'s result', (ev) => {
      const r = ev.filter((e) => e.name === 'ocr:result');
      return r.length > 0 && r.map((e) => e.payload);
    }, { timeout: 4 * MINUTE });
    assert.equal(result.error, '');
    assert.match(result.imagePath, /capture_\d+\.png$/);
    assert.ok(result.text.includes(FORMULA) && result.text.includes(WORD), result.text);
    await waitFor('the capture\'s answer on the clipboard', async () => (await clipboardText()) === result.text);
    assert.equal((await call(main, 'GetHistory', '')).length, 2);
  }));

  it('a PDF of three pages: "2-3" reads two of them, no range reads all three', limited(8 * MINUTE, async () => {
    const pdf = join(work, 'paper.pdf');
    sample(pdf, 3);
    await main.locator('#pdf-path').fill(pdf);
    await main.locator('#page-range').fill('2-3');
    await main.getByRole('button', { name: '转换 PDF' }).click();
    await waitFor('"转换完成"', async () => (await main.locator('.conversion-panel .panel-sub').innerText()) === '转换完成', {
      timeout: 6 * MINUTE,
      interval: 500,
    });
    await screenshot(main, 'first-run-pdf.png');
    const first = readFileSync(join(work, 'paper', 'paper.md'), 'utf8');
    // A page reads as one formula, and the word twice: in a table cell and on a text line.
    assert.equal(count(first, FORMULA), 2, first);
    assert.equal(count(first, WORD), 4, first);
    const whole = await slowCall(main, 'ConvertPDF', pdf, '', LANGUAGES);
    const all = readFileSync(whole.markdown, 'utf8');
    assert.equal(count(all, FORMULA), 3, all);
    assert.equal(count(all, WORD), 6, all);
  }));

  it('a batch of three with a damaged one: done, done, error in the toolkit\'s words', limited(10 * MINUTE, async () => {
    const dir = join(work, 'batch');
    mkdirSync(dir);
    const a = join(dir, 'a.pdf');
    const c = join(dir, 'c.pdf');
    const damaged = join(dir, 'b.pdf');
    sample(a, 1);
    sample(c, 1);
    // A PDF's header over bytes that are none (a cut-off file is mended by the toolkit's reader).
    writeFileSync(damaged, Buffer.concat([Buffer.from('%PDF-1.4\n'), Buffer.alloc(2000, 0x9c)]));
    await slowCall(main, 'StartBatchConvert', [a, c, damaged], '', LANGUAGES);
    const status = await waitFor('the batch to end', async () => {
      const s = await call(main, 'GetBatchStatus');
      return !s.running && s.items.every((i) => i.status !== 'pending' && i.status !== 'running') && s;
    }, { timeout: 9 * MINUTE, interval: 1000 });
    assert.deepEqual(status.items.map((i) => i.status), ['done', 'done', 'error'], JSON.stringify(status.items));
    const error = status.items[2].error;
    assert.ok(error.startsWith('p2t predict failed: '), error);
    // The toolkit's own words: its PDF reader refusing the file.
    assert.match(error, /Failed to open file .*b\.pdf/, error);
    for (const item of status.items.slice(0, 2)) assert.equal(count(readFileSync(item.markdown, 'utf8'), FORMULA), 1);
  }));

  it('a model file cut short is fetched again before the service starts, and the service then runs', limited(8 * MINUTE, async () => {
    const models = join(localAppData, 'VellumoClient', 'models');
    const record = JSON.parse(readFileSync(join(models, 'vellumo-models.json'), 'utf8'));
    const onnx = record.files.find((f) => f.path.endsWith('.onnx'));
    assert.ok(onnx, JSON.stringify(record.files));
    await slowCall(main, 'StopPix2Text');
    const file = join(models, onnx.path);
    writeFileSync(file, readFileSync(file).subarray(0, Math.floor(onnx.size / 2)));
    await recordEvents(main);
    await slowCall(main, 'StartPix2Text');
    const fetched = (await recordedEvents(main, 'model:progress')).map((e) => e.payload);
    assert.ok(fetched.length > 0 && fetched.at(-1).doneBytes === fetched.at(-1).totalBytes, 'the model step ran before the start');
    assert.equal(readFileSync(file).length, onnx.size, `${onnx.path} whole again`);
    assert.equal((await call(main, 'GetStatus')).pix2textStatus, 'Running');
  }));

  it('quitting leaves no Python process behind', limited(2 * MINUTE, async () => {
    const pythons = descendants(app.proc.pid).filter((pid) => processesWith(PYTHON).some((p) => p.pid === pid));
    assert.ok(pythons.length > 0, 'the service runs before quitting');
    await app.close();
    const left = () => pythons.filter(isRunning);
    await waitFor('every Python process of the program to end', () => left().length === 0, { timeout: 30000 }).catch((e) =>
      assert.fail(`${e.message}: ${left().join(', ')}`),
    );
  }));
});
