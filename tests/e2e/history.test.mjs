// The history of recognitions through the real program: a result is kept across a restart, found
// by search, and deleted with the image the client saved; and what the page says when a
// recognition fails. Screenshots at the window's size (1120 x 760) and at 700 px wide.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { artifactsDir, call, evaluate, launchApp, limited, run, screenshot, waitFor, windowByTitle, xdotool } from './lib/app.mjs';
import { makePng, offerClipboard } from './lib/clipboard.mjs';
import { installFakePython, setPix2Text } from './lib/fake_runtime.mjs';

const ANSWER = JSON.stringify({ results: ' \\mathbfit{x}\\textle 1\n' });
const TIDIED = '\\mathbf{x}\\le 1';

const historyTexts = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.history-item .history-text')].map((e) => e.textContent));

// The page as a 700 px wide window would draw it (the main window itself stops at 860), scrolled
// to `show` when given: at that width the panels stack and the page scrolls.
async function narrowScreenshot(page, name, show = null) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Emulation.setDeviceMetricsOverride', { width: 700, height: 760, deviceScaleFactor: 1, mobile: false });
    await page.waitForFunction(() => window.innerWidth === 700, null, { polling: 100, timeout: 10000 });
    if (show) await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView({ block: 'start' }), show);
    return await screenshot(page, name);
  } finally {
    await cdp.send('Emulation.clearDeviceMetricsOverride').catch(() => {});
    await page.evaluate(() => document.querySelector('.main-page')?.scrollTo(0, 0)).catch(() => {});
    await cdp.detach().catch(() => {});
  }
}

async function search(page, text) {
  await page.fill('.history-search', text);
}

describe('history', () => {
  let work;
  let home;
  let localAppData;
  let app;
  let owners = [];

  const env = () => ({ HOME: home, LOCALAPPDATA: localAppData });

  before(() => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-history-'));
    home = join(work, 'home');
    localAppData = join(home, 'AppData', 'Local');
    mkdirSync(localAppData, { recursive: true });
  });

  afterEach(limited(60000, async () => {
    for (const o of owners.splice(0)) await o.stop();
    await app?.close();
    app = null;
  }));

  after(() => {
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('a fresh profile names the first step', limited(120000, async () => {
    app = await launchApp({ env: env() });
    const main = await app.page('main');
    await main.waitForFunction(() => document.querySelector('.notice-kind')?.textContent === '第一步', null, { polling: 100, timeout: 20000 });
    await screenshot(main, 'first-step-1120.png');
    await narrowScreenshot(main, 'first-step-700.png');

    // Qt's own dialogs speak Chinese too: the file dialog's title bar and buttons.
    await main.click('.conversion-panel button:has-text("选择")');
    const dialog = await waitFor('the PDF file dialog', () => windowByTitle(app.proc.pid, '选择 PDF 文件'), { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 1500));  // drawn, not just mapped
    await run('import', ['-window', 'root', join(artifactsDir, 'file-dialog.png')], { timeout: 20000 });
    assert.equal(dialog.name, '选择 PDF 文件');
    await xdotool('key', '--window', String(dialog.id), 'Escape');
  }));

  it('the entry survives a restart, is found by search and deleted with its own image', limited(240000, async () => {
    installFakePython(localAppData);
    setPix2Text(localAppData, { answer: { body: ANSWER } });
    owners.push(await offerClipboard(makePng(48, 24, (x, y) => [x * 5, y * 9, 120]), 'image/png', join(work, 'clip.png')));

    app = await launchApp({ env: env() });
    let main = await app.page('main');
    const result = await call(main, 'RecognizeClipboardImage');
    assert.equal(result.text, TIDIED);
    assert.ok(existsSync(result.imagePath));
    await waitFor('the new entry in the history panel', async () => (await historyTexts(main))[0] === TIDIED);
    await app.close();

    app = await launchApp({ env: env() });
    main = await app.page('main');
    await waitFor('the kept entry after the restart', async () => (await historyTexts(main))[0] === TIDIED, { timeout: 20000 });
    const [entry] = await call(main, 'GetHistory', '');
    assert.equal(entry.imagePath, result.imagePath);
    assert.equal(entry.raw, ANSWER);
    assert.match(entry.thumbnailDataUrl, /^data:image\/png;base64,iVBORw0KGgo/);
    assert.ok(await evaluate(main, 'the thumbnail', () => document.querySelector('.history-item img')?.naturalWidth > 0));

    await main.waitForFunction(() => document.querySelector('.meta')?.textContent?.startsWith('v0.2.3'), null, { polling: 100, timeout: 20000 });
    await search(main, 'mathbf');
    await main.waitForFunction(() => document.querySelector('.history-panel .panel-sub')?.textContent === '找到 1 条', null, { polling: 100 });
    await screenshot(main, 'history-search-1120.png');
    await narrowScreenshot(main, 'history-search-700.png', '.history-panel');
    await search(main, 'no such formula');
    await main.waitForFunction(() => document.querySelector('.history-empty')?.textContent === '没有找到匹配的记录', null, { polling: 100 });
    await search(main, '');
    await waitFor('the whole list again', async () => (await historyTexts(main)).length === 1);

    await main.click('.history-item button:has-text("删除")');
    await waitFor('the entry gone from the panel', async () => (await historyTexts(main)).length === 0);
    assert.deepEqual(await call(main, 'GetHistory', ''), []);
    assert.ok(!existsSync(result.imagePath), 'the client-saved image is deleted with its entry');
  }));

  it('errors as the user sees them: no image on the clipboard, then an update site out of reach', limited(240000, async () => {
    installFakePython(localAppData);
    owners.push(await offerClipboard(Buffer.from('only words'), 'UTF8_STRING', join(work, 'words.txt')));
    app = await launchApp({ env: env() });
    const main = await app.page('main');
    await main.click('.actions .btn.primary');
    await main.waitForFunction(() => document.querySelector('.error-sentence')?.textContent?.startsWith('剪贴板里没有图片'), null, {
      polling: 100,
      timeout: 60000,
    });
    assert.match(await main.textContent('.error-box'), /Clipboard does not contain an image\./);
    assert.match(await main.getAttribute('[data-testid="notice"]', 'class'), /error/);
    await screenshot(main, 'error-no-image-1120.png');
    await narrowScreenshot(main, 'error-no-image-700.png');

    // "×" hides it; the next action does not bring the same old error back.
    await main.click('.error-close');
    await main.waitForFunction(() => !document.querySelector('.error-box'), null, { polling: 100 });
    await main.click('.actions .btn:has-text("检查更新")');
    await main.waitForFunction(() => !document.querySelector('.actions .btn[disabled]'), null, { polling: 100, timeout: 60000 });
    const shown = await main.textContent('.error-box').catch(() => null);
    assert.ok(shown === null || !shown.includes('Clipboard does not contain an image.'), `the old error came back: ${shown}`);
    await screenshot(main, 'error-update-unreachable-1120.png');
    await narrowScreenshot(main, 'error-update-unreachable-700.png');
  }));
});
