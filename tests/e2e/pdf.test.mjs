// PDF to Markdown through the real program: one file from the main page or the bridge, and batches
// through the batch window (first, while it still lists the files chosen for the next batch) and the
// bridge, against the fake interpreter's predict command. One
// launch is shared by the tests of the first group, in order; quitting has a launch of its own.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  call,
  closeWindow,
  fillFileDialog,
  descendants,
  isRunning,
  launchApp,
  launchWithPages,
  limited,
  processesWith,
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
  xdotool,
} from './lib/app.mjs';
import { installFakePython, interpreterCalls, jsonLines, setPix2Text } from './lib/fake_runtime.mjs';

const BATCH = 'Vellumo 批量转换';

// What predict writes as output.md, and the copy the program tidies from it.
const MARKDOWN = '# 标题\n\n$\\mathbfit{v} \\tiny$ and $a \\textle b$\n';
const TIDIED = '# 标题\n\n$\\mathbf{v} $ and $a \\le b$\n';

const predictArgs = (pdf, outputDir, languages = 'en,ch_sim') => [
  '-l', languages, '--file-type', 'pdf', '-i', pdf, '-o', outputDir, '--log-level', 'INFO',
];

const tasks = (events, kind) =>
  events.filter((e) => e.name === 'task:update' && (!kind || e.payload.kind === kind)).map((e) => `${e.payload.kind} ${e.payload.status} ${e.payload.message}`);

const batchUpdates = (events) => events.filter((e) => e.name === 'batch:update').map((e) => e.payload);
const finished = (events) => batchUpdates(events).find((b) => !b.running && b.total > 0);

// The progress messages in order, each once.
function messages(updates) {
  const out = [];
  for (const u of updates) if (out.at(-1) !== u.message) out.push(u.message);
  return out;
}

function pdfFile(dir, name) {
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  writeFileSync(path, '%PDF-1.4\n%%EOF\n');
  return path;
}

describe('PDF conversion', () => {
  let app;
  let main;
  let logs;
  let localAppData;
  let work;
  let runsFile;

  const predict = (extra = {}) => setPix2Text(localAppData, { predict: { calls_file: runsFile, markdown: MARKDOWN, ...extra } });
  const runs = () => jsonLines(runsFile);

  before(limited(90000, async () => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-pdf-'));
    runsFile = join(work, 'predict-runs.jsonl');
    ({ app, pages: [main, logs] } = await launchWithPages(['main', 'logs']));
    localAppData = join(app.home, 'AppData', 'Local');
    installFakePython(localAppData);
    predict();
  }));

  after(limited(60000, async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  it('"转换 PDF" converts a.b.c.pdf beside itself into a.b.c/a.b.c.md, running predict in the app-data folder', limited(120000, async () => {
    const docs = join(work, 'docs');
    const pdf = pdfFile(docs, 'a.b.c.pdf');
    const outputDir = join(docs, 'a.b.c');
    await recordEvents(logs);

    await main.locator('#pdf-path').fill(pdf);
    await main.getByRole('button', { name: '转换 PDF' }).click();
    await waitFor('"转换完成" in the conversion panel', async () =>
      (await main.locator('.conversion-panel .panel-sub').innerText()) === '转换完成', { timeout: 90000 });

    const markdown = join(outputDir, 'a.b.c.md');
    assert.equal(readFileSync(markdown, 'utf8'), TIDIED);
    assert.equal(readFileSync(join(outputDir, 'output.md'), 'utf8'), MARKDOWN);
    const shown = await main.locator('.conversion-panel .result-lines dd').allInnerTexts();
    assert.deepEqual(shown, [markdown, outputDir]);

    const run = runs().at(-1);
    assert.deepEqual(run.argv, predictArgs(pdf, outputDir));
    assert.equal(run.cwd, join(localAppData, 'VellumoClient'));
    assert.deepEqual(interpreterCalls(localAppData).at(-1), ['-m', 'pix2text.cli', 'predict', ...predictArgs(pdf, outputDir)]);

    const events = await recordedEvents(logs);
    assert.deepEqual(tasks(events, 'PDF 转换'), ['PDF 转换 running 正在转换 PDF...', 'PDF 转换 ready PDF 转换完成']);
    await screenshot(main, 'pdf-main.png');
  }));

  it('the main window closed and shown again keeps its form, its result and a closed error', limited(120000, async () => {
    // The first test's conversion is still on the page; the range and folder are typed only.
    const pdf = join(work, 'docs', 'a.b.c.pdf');
    const outputDir = join(work, 'docs', 'a.b.c');
    const folder = join(work, 'later out');
    await main.locator('#page-range').fill('1-2');
    await main.locator('#output-folder').fill(folder);
    const form = async (page) => ({
      pdf: await page.locator('#pdf-path').inputValue(),
      pages: await page.locator('#page-range').inputValue(),
      folder: await page.locator('#output-folder').inputValue(),
      result: await page.locator('.conversion-panel .result-lines dd').allInnerTexts(),
    });
    const kept = { pdf, pages: '1-2', folder, result: [join(outputDir, 'a.b.c.md'), outputDir] };
    assert.deepEqual(await form(main), kept);

    // Nothing is on the clipboard here: the recognition fails at once, and the service records it.
    const alert = (page) => page.locator('.main-page [role="alert"]');
    await main.getByRole('button', { name: '识别剪贴板图片' }).click();
    await alert(main).waitFor({ state: 'visible' });
    const error = await alert(main).locator('.error-box').innerText();
    assert.equal((await call(main, 'GetStatus')).lastError, error);
    await alert(main).getByRole('button', { name: '关闭' }).click();
    await alert(main).waitFor({ state: 'detached' });

    const shownAgain = async (how, show) => {
      const w = await waitFor('the main window', () => windowByTitle(app.proc.pid, 'Vellumo 助手'));
      await closeWindow(w);
      await waitFor(`the main window to go before ${how}`, async () => (await windowByTitle(app.proc.pid, 'Vellumo 助手')) === undefined);
      await show();
      await waitFor(`the main window after ${how}`, () => windowByTitle(app.proc.pid, 'Vellumo 助手'));
      main = await app.page('main');
      // Its status answered: the service's last error has had its chance to come back.
      await waitFor(`the status on the page made anew after ${how}`, async () =>
        (await main.locator('.status-strip .badge.ok').count()) >= 3);
      await main.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await form(main), kept, how);
    };
    await shownAgain('the tray\'s "显示主窗口"', () => trayMenu(app.proc.pid, 'Down', 'Down', 'Down', 'Return'));
    assert.equal(await alert(main).count(), 0, 'the closed error came back');
    await screenshot(main, 'main-shown-again.png');
    // The hotkey's recognition fails as before: a new error, shown on the page made anew.
    await shownAgain('the global hotkey', () => xdotool('key', 'ctrl+alt+m'));
    await alert(main).waitFor({ state: 'visible' });
    assert.equal(await alert(main).locator('.error-box').innerText(), error);
    await alert(main).getByRole('button', { name: '关闭' }).click();
    await alert(main).waitFor({ state: 'detached' });
  }));

  it('an empty path fails with "请选择 PDF 文件", runs nothing and sends nothing', limited(60000, async () => {
    const callsBefore = interpreterCalls(localAppData).length;
    const lastError = (await call(main, 'GetStatus')).lastError;
    await recordEvents(logs);
    assert.deepEqual(await wireCall(main, 'ConvertPDF', JSON.stringify(['', '', 'en'])), { ok: false, result: '请选择 PDF 文件' });
    await sleep(500); // for anything sent late
    assert.deepEqual(await recordedEvents(logs), []);
    assert.equal(interpreterCalls(localAppData).length, callsBefore);
    assert.equal((await call(main, 'GetStatus')).lastError, lastError);
  }));

  it('a failing predict fails the call with "p2t predict failed: " and its output', limited(90000, async () => {
    predict({ exit_code: 3, markdown: null, lines: ['loading weights', 'Error: cannot parse broken.pdf'] });
    try {
      const pdf = pdfFile(join(work, 'docs'), 'broken.pdf');
      await recordEvents(logs);
      const reply = await wireCall(main, 'ConvertPDF', JSON.stringify([pdf, '', 'en,ch_sim']));
      assert.equal(reply.ok, false);
      assert.match(reply.result, /^p2t predict failed: exit status 3\n/);
      assert.match(reply.result, /loading weights\nError: cannot parse broken\.pdf/);
      const events = await waitForEvents(logs, 'the error update', (ev) => tasks(ev, 'PDF 转换').length >= 2 && ev);
      assert.deepEqual(tasks(events, 'PDF 转换'), ['PDF 转换 running 正在转换 PDF...', `PDF 转换 error ${reply.result}`]);
      assert.equal((await call(main, 'GetStatus')).lastError, reply.result);
    } finally {
      predict();
    }
  }));

  it('odd file names reach predict whole, as one absolute path after "-i"', limited(150000, async () => {
    const docs = join(work, 'odd names');
    // The output folder is the name made safe on every platform: characters Windows forbids and a
    // trailing space become "_".
    const cases = [
      ['a leading dash', '-x.pdf', '-x'],
      ['an option look-alike', '--help.pdf', '--help'],
      ['quotes', 'it\'s "quoted".pdf', 'it\'s _quoted_'],
      ['curly quotes', '’curly’ ‘name’.pdf', '’curly’ ‘name’'],
      ['spaces', ' spaced  out .pdf', ' spaced  out_'],
      ['a line feed', 'line\nbreak.pdf', 'line_break'],
      ['shell characters', '$(touch pwned) `x` ; & |.pdf', '$(touch pwned) `x` ; & _'],
    ];
    for (const [name, file, stem] of cases) {
      const pdf = pdfFile(docs, file);
      const outputDir = join(docs, stem);
      const result = await call(main, 'ConvertPDF', pdf, '', 'en');
      assert.deepEqual(
        { outputDir: result.outputDir, markdown: result.markdown, error: result.error },
        { outputDir, markdown: join(outputDir, `${stem}.md`), error: '' },
        name,
      );
      assert.equal(readFileSync(result.markdown, 'utf8'), TIDIED, name);
      assert.deepEqual(runs().at(-1).argv, predictArgs(pdf, outputDir, 'en'), name);
    }
    assert.equal(existsSync(join(docs, 'pwned')) || existsSync(join(localAppData, 'VellumoClient', 'pwned')), false);
  }));

  it('the batch window: files added through its dialog, a run followed and cancelled by clicks', limited(180000, async () => {
    const docs = join(work, 'window');
    const [first, second, third] = ['first.pdf', 'second.pdf', 'third.pdf'].map((n) => pdfFile(docs, n));
    const batch = await app.page('batch');
    await main.getByRole('button', { name: '批量转换' }).click();
    const win = await waitFor('the batch window', () => windowByTitle(app.proc.pid, BATCH));
    // The main page's failures (the service's last error) are none of this window's business.
    assert.notEqual((await call(main, 'GetStatus')).lastError, '');
    await batch.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await batch.locator('[role="alert"]').count(), 0, await batch.locator('[role="alert"]').allInnerTexts().then(String));

    // The dialog as a user fills it: the path typed into its file name field, then Return.
    const pick = async (path) => {
      await batch.getByRole('button', { name: '添加 PDF' }).click();
      await fillFileDialog(app, '选择 PDF 文件（可多选）', path);
    };
    const pendingLabel = () => batch.locator('.batch-fields .field-label').first().innerText();
    await pick(first);
    await pick(second);
    await pick(first); // already there: kept once, in its first place
    await pick(third);
    await waitFor('three pending files', async () => (await pendingLabel()) === 'PDF 文件（3 个）');
    const pendingRows = () => batch.locator('.pending-row .row-sub').allInnerTexts();
    assert.deepEqual(await pendingRows(), [first, second, third]);
    await screenshot(batch, 'batch-pending.png');
    await batch.locator('.pending-row').nth(1).getByRole('button', { name: '移除' }).click();
    // The page draws the removal at its next frame, not within the click.
    await waitFor('the second file removed', async () => (await pendingLabel()) === 'PDF 文件（2 个）');
    assert.deepEqual(await pendingRows(), [first, third]);

    predict({ per_input: [{ match: 'third.pdf', sleep: 120 }] });
    await recordEvents(logs);
    await batch.getByRole('button', { name: '开始批量转换' }).click();
    await waitFor('the second file running', async () => (await batch.locator('.sheet-sub').innerText()) === '正在处理第 2 / 2 个', { timeout: 90000 });
    const rows = () => batch.locator('.item-row').evaluateAll((els) => els.map((e) => [e.querySelector('.row-name').textContent, e.querySelector('.status-badge').textContent]));
    assert.deepEqual(await rows(), [['first.pdf', '完成'], ['third.pdf', '转换中']]);
    await screenshot(batch, 'batch-running.png');

    await batch.getByRole('button', { name: '中断任务' }).click();
    await waitFor('the interrupted batch', async () => (await batch.locator('.sheet-sub').innerText()) === '上次任务：成功 1 / 失败 0 / 跳过 1', { timeout: 30000 });
    assert.deepEqual(await rows(), [['first.pdf', '完成'], ['third.pdf', '已中断']]);
    assert.equal(await batch.locator('.batch-message').innerText(), '批量任务已中断（完成 1 / 失败 0 / 跳过 1，共 2 个）');
    assert.equal(await batch.locator('.bar').getAttribute('aria-valuenow'), '100');
    await batch.getByRole('button', { name: '开始批量转换' }).waitFor();
    await screenshot(batch, 'batch-interrupted.png');

    const started = batchUpdates(await recordedEvents(logs))[0];
    assert.deepEqual(started.items.map((i) => i.pdf), [first, third]);
    assert.equal(started.languages, 'en,ch_sim');
    assert.equal(started.outputRoot, '');
    await closeWindow(win);
    predict();
  }));
  it('a batch of five paths, one blank and one failing, ends done/done/error/done', limited(150000, async () => {
    const docs = join(work, 'batch');
    const out = join(work, 'batch out');
    const [one, two, bad, four] = ['one.pdf', 'b c.pdf', 'fail.pdf', 'four.pdf'].map((n) => pdfFile(docs, n));
    predict({ per_input: [{ match: 'fail.pdf', exit_code: 2, markdown: null, lines: ['fail.pdf is damaged'] }] });
    const lastError = (await call(main, 'GetStatus')).lastError;
    const runsBefore = runs().length;
    await recordEvents(logs);

    const accepted = await call(main, 'StartBatchConvert', [one, '   ', `  ${two}\t `, bad, four], out, ' en ');
    assert.equal(accepted.running, true);
    assert.equal(accepted.total, 4);
    assert.equal(accepted.message, '等待开始...');
    assert.deepEqual(accepted.items.map((i) => [i.pdf, i.name, i.status]), [
      [one, 'one.pdf', 'pending'], [two, 'b c.pdf', 'pending'], [bad, 'fail.pdf', 'pending'], [four, 'four.pdf', 'pending'],
    ]);
    assert.deepEqual([accepted.languages, accepted.outputRoot], [' en ', out]);

    const events = await waitForEvents(logs, 'the end of the batch', (ev) => finished(ev) && ev, { timeout: 120000 });
    const last = finished(events);
    assert.deepEqual(last.items.map((i) => i.status), ['done', 'done', 'error', 'done']);
    assert.deepEqual([last.done, last.failed, last.skipped, last.total, last.canceled], [3, 1, 0, 4, false]);
    assert.equal(last.message, '批量任务完成（成功 3 / 失败 1，共 4 个）');
    assert.match(last.items[2].error, /^p2t predict failed: exit status 2\n/);
    assert.match(last.items[2].error, /fail\.pdf is damaged/);
    for (const [i, stem] of [[0, 'one'], [1, 'b c'], [3, 'four']]) {
      assert.equal(last.items[i].outputDir, join(out, stem));
      assert.equal(last.items[i].markdown, join(out, stem, `${stem}.md`));
      assert.equal(readFileSync(last.items[i].markdown, 'utf8'), TIDIED);
      assert.equal(last.items[i].error, '');
    }
    assert.deepEqual(messages(batchUpdates(events)), [
      '等待开始...',
      '正在检查运行环境...',
      '(1/4) 正在转换 one.pdf',
      '(2/4) 正在转换 b c.pdf',
      '(3/4) 正在转换 fail.pdf',
      '(4/4) 正在转换 four.pdf',
      '批量任务完成（成功 3 / 失败 1，共 4 个）',
    ]);
    assert.deepEqual(
      runs().slice(runsBefore).map((r) => r.argv),
      [[one, 'one'], [two, 'b c'], [bad, 'fail'], [four, 'four']].map(([p, s]) => predictArgs(p, join(out, s), 'en')),
    );
    // The batch reports only through its own events, and records no error.
    assert.deepEqual(tasks(events), []);
    assert.equal((await call(main, 'GetStatus')).lastError, lastError);
    assert.deepEqual(await call(main, 'GetBatchStatus'), last);
    predict();
  }));

  it('the batch window after a batch that failed throughout: a sentence over each error, the bar says so, 清空列表 empties it', limited(150000, async () => {
    const docs = join(work, 'all fail');
    const pdfs = ['f1.pdf', 'f2.pdf', 'f3.pdf', 'f4.pdf'].map((n) => pdfFile(docs, n));
    predict({ per_input: [{ match: 'all fail', exit_code: 2, markdown: null, lines: ['Error: cannot parse this file'] }] });
    try {
      const batch = await app.page('batch');
      await call(main, 'OpenBatchWindow');
      const win = await waitFor('the batch window', () => windowByTitle(app.proc.pid, BATCH));
      // The list an earlier test left would be the next batch's and take the window's place.
      const clear = batch.getByRole('button', { name: '清空列表' });
      if (await clear.isEnabled()) await clear.click();
      await waitFor('an empty list', async () => (await batch.locator('.list-placeholder').count()) === 1);
      await recordEvents(logs);
      await call(main, 'StartBatchConvert', pdfs, '', 'en');
      const last = finished(await waitForEvents(logs, 'the end of the batch', (ev) => finished(ev) && ev, { timeout: 120000 }));
      assert.deepEqual([last.done, last.failed, last.total], [0, 4, 4]);
      await waitFor('the summary of the failed batch', async () => (await batch.locator('.sheet-sub').innerText()) === '上次任务：成功 0 / 失败 4 / 跳过 0');

      const rows = await batch.locator('.item-row').evaluateAll((els) =>
        els.map((e) => ({
          sub: e.querySelector('.row-sub').textContent,
          sentence: e.querySelector('.row-sentence')?.textContent ?? null,
          error: e.querySelector('.row-error')?.textContent ?? null,
        })),
      );
      assert.deepEqual(
        rows.map((r) => r.sub),
        pdfs,
      );
      for (const [i, r] of rows.entries()) {
        assert.match(r.sentence ?? '', /[\u4e00-\u9fff]/, `row ${i} has no sentence`);
        assert.equal(r.error, last.items[i].error, `row ${i}`);
      }
      assert.equal(await batch.locator('.bar').getAttribute('class'), 'bar ended-failed');
      await screenshot(batch, 'batch-all-failed.png');

      await batch.getByRole('button', { name: '清空列表' }).click();
      await waitFor('the placeholder after 清空列表', async () => (await batch.locator('.list-placeholder').count()) === 1);
      assert.equal(await batch.locator('.item-row').count(), 0);
      assert.equal(await batch.locator('[data-testid="batch-progress"]').count(), 0);
      assert.equal(await batch.locator('.sheet-sub').innerText(), '选择多个 PDF，一次性导出 Markdown');
      assert.equal(await batch.getByRole('button', { name: '添加 PDF' }).isEnabled(), true);
      await screenshot(batch, 'batch-cleared.png');
      await closeWindow(win);
    } finally {
      predict();
    }
  }));

  it('cancelling during the second of five stops its predict and skips the rest; a second start is refused meanwhile', limited(150000, async () => {
    const docs = join(work, 'cancel');
    const pdfs = ['c1.pdf', 'c2.pdf', 'c3.pdf', 'c4.pdf', 'c5.pdf'].map((n) => pdfFile(docs, n));
    predict({ per_input: [{ match: 'c2.pdf', sleep: 120 }] });
    const runsBefore = runs().length;
    await recordEvents(logs);
    await call(main, 'StartBatchConvert', pdfs, '', 'en,ch_sim');

    const run = await waitFor('the predict run of c2.pdf', () => runs().slice(runsBefore).find((r) => r.argv.includes(pdfs[1])), { timeout: 90000 });
    assert.ok(isRunning(run.pid));
    const running = await call(main, 'GetBatchStatus');
    assert.deepEqual([running.running, running.current, running.items[1].status], [true, 1, 'running']);

    assert.deepEqual(await wireCall(main, 'StartBatchConvert', JSON.stringify([[pdfs[0]], '', ''])), {
      ok: false,
      result: '已经有批量任务在运行',
    });
    const unchanged = await call(main, 'GetBatchStatus');
    assert.deepEqual(unchanged.items.map((i) => i.pdf), pdfs);
    assert.equal(unchanged.running, true);

    const cancel = await call(main, 'CancelBatch');
    assert.deepEqual([cancel.running, cancel.canceled, cancel.message], [true, true, '正在中断...']);
    // The predict process goes with the cancel, not when it would have ended by itself.
    await waitFor('the predict process of c2.pdf to end', () => !isRunning(run.pid) && processesWith(pdfs[1]).length === 0, {
      timeout: 1000,
    });

    const events = await waitForEvents(logs, 'the end of the batch', (ev) => finished(ev) && ev, { timeout: 30000 });
    const last = finished(events);
    assert.deepEqual(last.items.map((i) => i.status), ['done', 'canceled', 'skipped', 'skipped', 'skipped']);
    assert.deepEqual(last.items.map((i) => i.error), ['', '用户中断', '', '', '']);
    assert.deepEqual([last.done, last.failed, last.skipped, last.total, last.canceled], [1, 0, 4, 5, true]);
    assert.equal(last.message, '批量任务已中断（完成 1 / 失败 0 / 跳过 4，共 5 个）');
    assert.deepEqual(runs().slice(runsBefore).map((r) => r.argv[5]), [pdfs[0], pdfs[1]]);
    predict();
  }));

});

describe('quitting during a batch', () => {
  it('"退出" while a predict runs ends the program with code 0 and leaves no process', limited(150000, async () => {
    const work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-pdf-quit-'));
    const app = await launchApp();
    try {
      const main = await app.page('main');
      const localAppData = join(app.home, 'AppData', 'Local');
      installFakePython(localAppData);
      const runsFile = join(work, 'runs.jsonl');
      setPix2Text(localAppData, { predict: { calls_file: runsFile, sleep: 120 } });
      const pdfs = ['q1.pdf', 'q2.pdf'].map((n) => pdfFile(work, n));
      await call(main, 'StartBatchConvert', pdfs, '', '');
      const run = await waitFor('the first predict run', () => jsonLines(runsFile)[0], { timeout: 90000 });
      assert.ok(isRunning(run.pid));

      const children = descendants(app.proc.pid);
      await trayMenu(app.proc.pid, 'Up', 'Return');
      const { code, signal } = await waitForExit(app, 'the program to exit after "退出"');
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, app.output());
      await waitFor('the predict process and the other children to end', () => !isRunning(run.pid) && children.every((p) => !isRunning(p)), {
        timeout: 5000,
      });
      assert.deepEqual(processesWith(work), []);
      assert.equal(jsonLines(runsFile).length, 1, 'a second predict started while quitting');
    } finally {
      await app.close();
      rmSync(work, { recursive: true, force: true });
    }
  }));
});
