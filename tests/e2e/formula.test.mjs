// The recognised formula as the user works with it in the real program: rendered beside its text,
// copied in the chosen form (kept across a restart), and copied as MathML for word processors.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { call, evaluate, launchApp, limited, run, screenshot, waitFor } from './lib/app.mjs';
import { clipboardTargets, clipboardText, makePng, offerClipboard } from './lib/clipboard.mjs';
import { installFakePython, setPix2Text } from './lib/fake_runtime.mjs';

// A display formula as the service sends it, with a column repeat KaTeX refuses as written.
const LATEX = '\\frac{a}{b}=\\begin{array}{*{2}{c}}1&2\\end{array}';
const ANSWER = JSON.stringify({ results: `$$\n${LATEX}\n$$` });
const RECOGNISED = `$$\n${LATEX}\n$$`;

const textArea = (page) => page.locator('textarea.result-text');
const preview = (page) => page.locator('[data-testid="formula-preview"]');
// The recognition panel's own buttons (the history has "复制" buttons too).
const panelButton = (page, name) => page.locator('.recognition-panel').getByRole('button', { name, exact: true });

async function clipboardAs(type) {
  return (await run('xclip', ['-selection', 'clipboard', '-t', type, '-o'])).stdout;
}

// The page drawn at another width, as the web engine lays it out there, for a screenshot.
async function atWidth(page, width, height, body) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await waitFor(`the page laid out ${width} px wide`, () => page.evaluate((w) => window.innerWidth === w, width));
    return await body();
  } finally {
    await cdp.send('Emulation.clearDeviceMetricsOverride').catch(() => {});
    await cdp.detach().catch(() => {});
  }
}

describe('the formula workbench', () => {
  let app;
  let main;
  let home;
  let localAppData;
  let work;
  let owner = null;

  async function recogniseFromThePage() {
    owner = await offerClipboard(makePng(40, 20, (x, y) => [x * 5, y * 9, 99]), 'image/png', join(work, 'clip.png'));
    await main.getByRole('button', { name: '识别剪贴板图片' }).click();
    // The first one starts the service, which a loaded machine stretches.
    await waitFor('the recognised text in the page', async () => (await textArea(main).inputValue()) === RECOGNISED, {
      timeout: 150000,
    });
    await main.getByRole('button', { name: '识别剪贴板图片' }).waitFor();
    await owner.stop();
    owner = null;
  }

  // In one column the rendering lies below the text: scrolled to, so the picture shows it.
  async function shotOfPreview(name) {
    await preview(main).evaluate((el) => el.scrollIntoView({ block: 'end' }));
    const path = await screenshot(main, name);
    await main.evaluate(() => window.scrollTo(0, 0));
    return path;
  }

  before(limited(90000, async () => {
    work = mkdtempSync(join(tmpdir(), 'vellumo-e2e-formula-'));
    app = await launchApp();
    home = app.home;
    main = await app.page('main');
    localAppData = join(home, 'AppData', 'Local');
    installFakePython(localAppData);
    setPix2Text(localAppData, { answer: { body: ANSWER } });
  }));

  afterEach(limited(10000, async () => {
    await owner?.stop();
    owner = null;
  }));

  after(limited(60000, async () => {
    await app?.close();
    if (home) rmSync(home, { recursive: true, force: true });
    if (work) rmSync(work, { recursive: true, force: true });
  }));

  it('recognition renders the formula beside its text, with KaTeX\'s own fonts, and copies it as recognised', limited(200000, async () => {
    await recogniseFromThePage();
    await preview(main).locator('.formula-display .katex').waitFor();
    assert.equal(await preview(main).locator('.formula-error').count(), 0, 'the column repeat was rewritten for KaTeX');
    // The fonts come from the pages themselves (the policy allows nothing else).
    const fonts = await evaluate(main, 'the KaTeX fonts to load', async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'KaTeX_Main' && f.status === 'loaded').length;
    });
    assert.ok(fonts >= 1, 'KaTeX_Main was not loaded');
    assert.equal(await clipboardText(), RECOGNISED);
    assert.equal(await call(main, 'GetCopyForm'), 'recognised');

    await screenshot(main, 'formula-rendered-1120.png');
    await atWidth(main, 700, 760, () => shotOfPreview('formula-rendered-700.png'));
  }));

  it('a formula KaTeX cannot draw shows its message in place, the prose around it drawn', limited(60000, async () => {
    await textArea(main).fill('见 $\\frac{a}{b$ 与 $x^2$');
    const message = await preview(main).locator('.formula-error').innerText();
    assert.match(message, /^KaTeX parse error/);
    assert.equal(await preview(main).locator('.formula-inline .katex').count(), 1);
    await screenshot(main, 'formula-error-1120.png');
    await atWidth(main, 700, 760, () => shotOfPreview('formula-error-700.png'));
  }));

  it('a chosen form shapes "复制" and the copy after the next recognition', limited(200000, async () => {
    await main.locator('select.copy-form').selectOption('dollar');
    const settings = join(localAppData, 'VellumoClient', 'settings.json');
    await waitFor('the choice in settings.json', () => {
      try {
        return JSON.parse(readFileSync(settings, 'utf8')).copyForm === 'dollar';
      } catch {
        return false;
      }
    });
    await textArea(main).fill('\\[ x^2 \\]');
    await panelButton(main, '复制').click();
    await waitFor('$x^2$ on the clipboard', async () => (await clipboardText()) === '$x^2$');

    await recogniseFromThePage();
    await waitFor('the automatic copy in the chosen form', async () => (await clipboardText()) === `$${LATEX}$`);
  }));

  it('"复制为 Word 公式" puts MathML on the clipboard beside the LaTeX', limited(60000, async () => {
    await panelButton(main, '复制为 Word 公式').click();
    await waitFor('MathML on the clipboard', async () => (await clipboardTargets()).includes('application/mathml+xml'));
    const targets = await clipboardTargets();
    assert.ok(targets.includes('text/html'), targets.join(' '));
    const mathml = await clipboardAs('application/mathml+xml');
    assert.match(mathml, /^<math xmlns="http:\/\/www\.w3\.org\/1998\/Math\/MathML"/);
    assert.match(mathml, /<mfrac>/);
    assert.match(mathml, /<mtable/, 'the rewritten array');
    assert.equal(await clipboardAs('text/html'), mathml);
    assert.equal(await clipboardText(), LATEX);
  }));

  it('the chosen form survives a restart', limited(120000, async () => {
    await app.close();
    app = await launchApp({ home });
    main = await app.page('main');
    assert.equal(await call(main, 'GetCopyForm'), 'dollar');
    await waitFor('the page showing the kept form', async () => (await main.locator('select.copy-form').inputValue()) === 'dollar');
  }));
});
