// PDF comforts through the real program: a page range reaching predict, pages and time while it
// runs, opening what a conversion wrote, PDFs dropped on the batch window by a real drag, files
// converted before skipped, and a batch cut short by quitting offered again after a restart.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { pathToFileURL } from 'node:url';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, launchApp, launchWithPages, recordEvents, recordedEvents, limited, run, screenshot, sleep, trayMenu, waitFor, waitForExit, windowByTitle, xdotool } from './lib/app.mjs';
import { installFakePython, jsonLines, setPix2Text } from './lib/fake_runtime.mjs';

const BATCH = 'Vellumo 批量转换';

const predictArgs = (pdf, outputDir, languages = 'en,ch_sim') => [
  '-l', languages, '--file-type', 'pdf', '-i', pdf, '-o', outputDir, '--log-level', 'INFO',
];

// A well-formed PDF of `pages` empty pages, so the program's PDF reader counts them.
function pdfFile(dir, name, pages = 1) {
  mkdirSync(dir, { recursive: true });
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = Array.from({ length: pages }, (_, i) => `${3 + i} 0 R`).join(' ');
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  for (let i = 0; i < pages; i++) objects.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>');
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  const path = join(dir, name);
  writeFileSync(path, out);
  return path;
}

// The Markdown an earlier conversion left beside the PDF, younger than it.
function convertedBefore(pdf) {
  const name = pdf.replace(/^.*\//, '').replace(/\.pdf$/, '');
  const dir = join(dirname(pdf), name);
  mkdirSync(dir, { recursive: true });
  const md = join(dir, `${name}.md`);
  writeFileSync(md, '# earlier\n');
  const then = Date.now() / 1000;
  utimesSync(pdf, then - 3600, then - 3600);
  utimesSync(md, then, then);
  return md;
}

// An xdg-open on PATH that records what the desktop was asked to open.
function recordingOpener(work) {
  const bin = join(work, 'bin');
  mkdirSync(bin, { recursive: true });
  const record = join(work, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { env: { PATH: `${bin}:${process.env.PATH}` }, opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []) };
}

async function geometry(id) {
  const out = await xdotool('getwindowgeometry', '--shell', id);
  const v = Object.fromEntries(out.split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

// Drags `files` from a stand-in file manager onto the window `target`, as a person would, then
// waits for `arrival` while the source still runs: the dropped files are read from the source when
// the drop is delivered, which on a loaded machine comes after the source has seen it accepted.
async function dragOnto(target, files, arrival) {
  const source = process.env.VELLUMO_TESTHOST.replace(/vellumo-testhost$/, 'vellumo-drag-source');
  const proc = spawn(source, files, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  try {
    await waitFor('the drag source to show', () => output.includes('ready'), { timeout: 20000 });
    const win = await waitFor('the drag source window', () => windowByTitle(proc.pid, 'vellumo-drag-source'));
    // Clear of the program's windows, which may lie over the screen's top-left corner.
    await xdotool('windowmove', '--sync', win.id, '0', '760');
    await xdotool('windowraise', win.id);
    await sleep(200);
    const from = await geometry(win.id);
    await xdotool('windowraise', target.id);
    const to = await geometry(target.id);
    await xdotool('mousemove', '--sync', String(from.x + 40), String(from.y + 30));
    await xdotool('mousedown', '1');
    // The source starts its drag when it has seen the press.
    await sleep(500);
    const steps = 12;
    for (let i = 1; i <= steps; i++) {
      const x = Math.round(from.x + 40 + ((to.x + to.width / 2 - from.x - 40) * i) / steps);
      const y = Math.round(from.y + 30 + ((to.y + to.height / 2 - from.y - 30) * i) / steps);
      await xdotool('mousemove', String(x), String(y));
      await sleep(80);
    }
    await sleep(300);
    // Which window the drop lands on, for the failure message.
    const pointer = Object.fromEntries((await xdotool('getmouselocation', '--shell')).split('\n').map((l) => l.split('=')));
    const under = pointer.WINDOW ? `${pointer.WINDOW} "${await xdotool('getwindowname', pointer.WINDOW)}"` : 'none';
    await xdotool('mouseup', '1');
    await waitFor('the drop to end', () => /drop (accepted|refused)/.test(output), { timeout: 10000 });
    const accepted = output.includes('drop accepted');
    const where = `at ${pointer.X},${pointer.Y} on window ${under}, the target ${target.id} at ${JSON.stringify(to)}`;
    return { accepted, where, arrived: accepted && (await arrival(where)) };
  } finally {
    proc.kill('SIGTERM');
  }
}

describe('PDF comforts', () => {
  let app;
  let main;
  let work;
  let localAppData;
  let runsFile;
  let opener;

  const predict = (extra = {}) => setPix2Text(localAppData, { predict: { calls_file: runsFile, ...extra } });
  const runs = () => (existsSync(runsFile) ? jsonLines(runsFile) : []);

  before(limited(90000, async () => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-pdf2-'));
    runsFile = join(work, 'runs.jsonl');
    opener = recordingOpener(work);
    ({ app, pages: [main] } = await launchWithPages(['main'], { env: opener.env }));
    localAppData = join(app.home, 'AppData', 'Local');
    installFakePython(localAppData);
    predict();
  }));

  after(limited(60000, async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  it('pages "2-3" reach predict as --rec-kwargs with 0-based numbers; the result opens in the desktop', limited(150000, async () => {
    const docs = join(work, 'single');
    const pdf = pdfFile(docs, 'paper.pdf', 5);
    const outputDir = join(docs, 'paper');
    predict({ sleep: 4 });
    await main.locator('#pdf-path').fill(pdf);
    await main.locator('#page-range').fill('2-3');
    await main.getByRole('button', { name: '转换 PDF' }).click();
    // While predict runs: the pages asked for and the time spent, said in words.
    await waitFor('the page progress in the modal', async () => {
      const text = await main.locator('[data-testid=pdf-progress]').innerText().catch(() => '');
      return text.startsWith('共 2 页 · 已用 ');
    }, { timeout: 90000 });
    await screenshot(main, 'pdf-range-progress.png');
    await waitFor('"转换完成"', async () => (await main.locator('.conversion-panel .panel-sub').innerText()) === '转换完成', { timeout: 90000 });
    assert.deepEqual(runs().at(-1).argv, [...predictArgs(pdf, outputDir), '--rec-kwargs', '{"page_numbers":[1,2]}']);

    await main.getByRole('button', { name: '打开 Markdown' }).click();
    await main.getByRole('button', { name: '打开文件夹' }).click();
    await waitFor('the desktop asked to open both', () => opener.opened().length === 2, { timeout: 15000 });
    // The desktop gets them as file addresses.
    assert.deepEqual(opener.opened(), [pathToFileURL(join(outputDir, 'paper.md')).href, pathToFileURL(outputDir).href]);

    // Past the end: refused at once, nothing runs; an emptied field runs the plain command again.
    const before = runs().length;
    await main.locator('#page-range').fill('4-6');
    await main.getByRole('button', { name: '转换 PDF' }).click();
    await waitFor('the refusal', async () => (await main.locator('.error-box').innerText().catch(() => '')).includes('页码 6 超出了文件的页数（共 5 页）'));
    assert.equal(runs().length, before);
    predict();
    await main.locator('#page-range').fill('');
    await main.getByRole('button', { name: '转换 PDF' }).click();
    await waitFor('the plain run', () => runs().length === before + 1, { timeout: 60000 });
    assert.deepEqual(runs().at(-1).argv, predictArgs(pdf, outputDir));
  }));

  it('PDFs dragged onto the batch window join it; with "跳过已转换的文件" the two converted before are skipped', limited(180000, async () => {
    const docs = join(work, 'dropped');
    const a = pdfFile(docs, 'a.pdf', 2);
    const b = pdfFile(docs, 'b.pdf', 3);
    const c = pdfFile(docs, 'c.pdf', 4);
    writeFileSync(join(docs, 'notes.txt'), 'not a pdf');
    const mdA = convertedBefore(a);
    const mdB = convertedBefore(b);

    const batch = await app.page('batch');
    await main.getByRole('button', { name: '批量转换' }).click();
    const win = await waitFor('the batch window', () => windowByTitle(app.proc.pid, BATCH));
    await recordEvents(batch);
    const pendingRows = () => batch.locator('.pending-row .row-sub').allInnerTexts();
    // Xvfb has no window manager: a raise may not have taken effect when a loaded machine lets the
    // pointer arrive, and the drop then lands on the main window lying under it. Such a drop is
    // accepted there, so the batch window's own list tells; the drag is made again, at most twice.
    for (let attempt = 1; ; attempt++) {
      const drop = await dragOnto(win, [docs], (where) =>
        waitFor('three dropped PDFs pending', async () => (await pendingRows()).length === 3, { timeout: 15000 }).then(() => true, async (e) => {
          if (attempt < 3) return false;
          const dropped = (await recordedEvents(batch)).filter((x) => x.name === 'files:dropped');
          throw new Error(`${e.message} (${attempt} drags, the last ${where}); pending ${JSON.stringify(await pendingRows())}, dropped ${JSON.stringify(dropped)}, output ${app.output().slice(-1500)}`);
        }));
      assert.ok(drop.accepted, `the program refused the drop ${drop.where}`);
      if (drop.arrived) break;
    }
    assert.deepEqual(await pendingRows(), [a, b, c]);
    assert.deepEqual(await batch.locator('.pending-row .status-badge').allInnerTexts(), ['待转换', '待转换', '待转换']);
    await screenshot(batch, 'batch-dropped.png');

    predict({ sleep: 5 });
    await batch.getByLabel('跳过已转换的文件').check();
    await batch.getByRole('button', { name: '开始批量转换' }).click();
    await waitFor('the pages of the batch while c.pdf runs', async () =>
      (await batch.locator('[data-testid=batch-pages]').innerText().catch(() => '')).startsWith('页数 0 / 4 · 已用 '), { timeout: 90000 });
    await screenshot(batch, 'batch-page-progress.png');
    await waitFor('the batch to end', async () => (await batch.locator('.sheet-sub').innerText()) === '上次任务：成功 1 / 失败 0 / 跳过 2', { timeout: 90000 });
    // The list it started with stays as it was: the finished batch's rows show over it.
    assert.equal(await batch.locator('.pending-row').count(), 0);
    const rows = await batch.locator('.item-row').evaluateAll((els) => els.map((e) => [e.querySelector('.row-name').textContent, e.querySelector('.status-badge').textContent]));
    assert.deepEqual(rows, [['a.pdf', '已跳过'], ['b.pdf', '已跳过'], ['c.pdf', '完成']]);
    assert.equal(await batch.locator('[data-testid=batch-pages]').innerText(), '页数 4 / 4');
    assert.deepEqual(runs().slice(-1).map((r) => r.argv[5]), [c]);
    assert.equal(readFileSync(mdA, 'utf8'), '# earlier\n');
    assert.equal(readFileSync(mdB, 'utf8'), '# earlier\n');
    // Each finished row leads to what it wrote.
    const seen = opener.opened().length;
    await batch.locator('.item-row').nth(2).getByRole('button', { name: '打开 Markdown' }).click();
    await waitFor('the desktop asked to open c.md', () => opener.opened().length === seen + 1, { timeout: 15000 });
    assert.equal(opener.opened().at(-1), pathToFileURL(join(docs, 'c', 'c.md')).href);
    await screenshot(batch, 'batch-skipped.png');
    // 清空列表 takes the finished batch away with the list: the window is ready for the next one.
    await batch.getByRole('button', { name: '清空列表' }).click();
    await waitFor('the batch cleared', async () => (await batch.locator('.item-row, .pending-row').count()) === 0);
    assert.equal(await batch.locator('[data-testid=batch-progress]').count(), 0);
    assert.equal(await batch.getByRole('button', { name: '添加 PDF' }).isEnabled(), true);
  }));
});

describe('a batch cut short by quitting', () => {
  it('is offered again after a restart with its remaining files, and "继续转换" finishes them', limited(240000, async () => {
    const work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-pdf-resume-'));
    const runsFile = join(work, 'runs.jsonl');
    let app = await launchApp();
    const home = app.home;
    const localAppData = join(home, 'AppData', 'Local');
    try {
      const main = await app.page('main');
      installFakePython(localAppData);
      setPix2Text(localAppData, { predict: { calls_file: runsFile, per_input: [{ match: 'two.pdf', sleep: 120 }] } });
      const pdfs = ['one.pdf', 'two.pdf', 'three.pdf'].map((n) => pdfFile(work, n));
      await call(main, 'StartBatchConvert', pdfs, '', 'en');
      await waitFor('two.pdf to run', () => jsonLines(runsFile).length === 2, { timeout: 90000 });
      await trayMenu(app.proc.pid, 'Up', 'Return');
      const { code } = await waitForExit(app, 'the program to exit after "退出"');
      assert.equal(code, 0);

      app = await launchApp({ home });
      const batch = await app.page('batch');
      await (await app.page('main')).getByRole('button', { name: '批量转换' }).click();
      await waitFor('the batch window', () => windowByTitle(app.proc.pid, BATCH));
      await waitFor('the offer of the unfinished batch', async () =>
        (await batch.locator('[data-testid=resume-offer]').innerText().catch(() => '')).includes('上次的批量任务没有完成，还剩 2 个文件'), { timeout: 30000 });
      await screenshot(batch, 'batch-resume-offer.png');
      setPix2Text(localAppData, { predict: { calls_file: runsFile } });
      await batch.getByRole('button', { name: '继续转换' }).click();
      await waitFor('the resumed batch to end', async () => (await batch.locator('.sheet-sub').innerText()) === '上次任务：成功 2 / 失败 0 / 跳过 0', { timeout: 90000 });
      assert.deepEqual(jsonLines(runsFile).slice(2).map((r) => r.argv[5]), [pdfs[1], pdfs[2]]);
      assert.equal(await batch.locator('[data-testid=resume-offer]').count(), 0);
      assert.ok(!existsSync(join(localAppData, 'VellumoClient', 'unfinished_batch.json')), 'the finished batch left its record');
    } finally {
      await app.close();
      rmSync(work, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
    }
  }));
});
