// The rendered preview's cost per drawing in the program's own web engine (Chromium), with the
// page's fonts and styles: a typical recognised formula and a 30-line aligned block. The goal is
// one drawing per frame while the user types: p95 under 16 ms for the typical formula. The
// reference is the same source text put into the same box as plain text.
// Run by bench/formula_render.sh; prints rows for scripts/bench.sh.

import { readFileSync } from 'node:fs';
import { launchApp } from '../tests/e2e/lib/app.mjs';

const RUNS = 300;
const TYPICAL = String.raw`\mathcal{L}(\theta)=-\frac{1}{N}\sum_{i=1}^{N}\left[y_i\log\sigma\left(\mathbf{w}^{\top}\mathbf{x}_i+b\right)+(1-y_i)\log\left(1-\sigma\left(\mathbf{w}^{\top}\mathbf{x}_i+b\right)\right)\right]+\lambda\|\mathbf{w}\|_2^2`;
const lines = [];
for (let k = 1; k <= 30; k++) lines.push(String.raw`f_{${k}}(x)&=\int_{0}^{${k}}\frac{x^{${k}}}{1+t^{2}}\,dt+\sum_{j=1}^{${k}}\binom{${k}}{j}a_j`);
const ALIGNED = String.raw`\begin{aligned}` + lines.join('\\\\\n') + String.raw`\end{aligned}`;

function row(metric, ours, reference, ratio, goal, met) {
  process.stdout.write(`row\t${metric}\t${ours}\t${reference}\t${ratio.toFixed(2)}\t${goal}\t${met ? 'yes' : 'NO'}\n`);
}

const bundle = readFileSync(process.argv[2], 'utf8');
const app = await launchApp();
try {
  const main = await app.page('main');
  // KaTeX's styles and fonts come with its chunk, at the page's first formula: here at once.
  await main.evaluate(() => new Promise((resolve, reject) => {
    const link = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: '/assets/katex_chunk.css' });
    link.onload = resolve;
    link.onerror = () => reject(new Error('KaTeX styles not loaded'));
    document.head.appendChild(link);
  }));
  // Through DevTools, as the page's own policy admits no script from elsewhere.
  await main.evaluate(bundle);
  for (const [name, latex, goal] of [
    ['typical formula', TYPICAL, 16],
    ['30-line aligned block', ALIGNED, null],
  ]) {
    const { ours, markupOnly, reference } = await main.evaluate(([l, n]) => window.__formulaBench(l, n), [latex, RUNS]);
    const ms = (v) => `${v.toFixed(2)} ms`;
    row(`preview drawing, ${name}: p95 of ${RUNS} (p50 ${ms(ours.p50)}, max ${ms(ours.max)}; KaTeX alone p50 ${ms(markupOnly.p50)} p95 ${ms(markupOnly.p95)}) vs plain text`,
      ms(ours.p95), ms(reference.p95), ours.p95 / Math.max(reference.p95, 0.01),
      goal ? `p95 < ${goal} ms` : 'one frame or a few', goal ? ours.p95 < goal : true);
  }

  // Typing at the end of the text while the preview follows: how long each keystroke waited for
  // the page (the input event's delay). Ours: the 30-line block, redrawn as it changes; reference:
  // the same typing after the same amount of prose, whose preview costs nothing to draw.
  const KEYS = 60;
  const typingDelays = async (text) => {
    const area = main.locator('textarea.result-text');
    await area.fill(text);
    await area.focus();
    await main.keyboard.press('Control+End');
    await main.evaluate(() => {
      window.__delays = [];
      document.querySelector('textarea.result-text').addEventListener('input', (e) => window.__delays.push(performance.now() - e.timeStamp));
    });
    for (let i = 0; i < KEYS; i++) await main.keyboard.type(i % 2 ? 'x' : '+', { delay: 0 }), await new Promise((r) => setTimeout(r, 30));
    return main.evaluate(() => {
      const d = window.__delays.slice().sort((a, b) => a - b);
      return { p95: d[Math.min(d.length - 1, Math.ceil(d.length * 0.95) - 1)], max: d[d.length - 1], n: d.length };
    });
  };
  // A page the recognition filled: the workbench is there to type in.
  const typedBlock = await typingDelays(`$$\n${ALIGNED}\n$$`);
  const typedProse = await typingDelays('word '.repeat(ALIGNED.length / 5));
  row(`typing into the 30-line block (${typedBlock.n} keys, 30 ms apart, max ${typedBlock.max.toFixed(1)} ms): p95 input delay vs the same after prose`,
    `${typedBlock.p95.toFixed(1)} ms`, `${typedProse.p95.toFixed(1)} ms`, typedBlock.p95 / Math.max(typedProse.p95, 0.1),
    'p95 < 100 ms', typedBlock.p95 < 100);
} finally {
  await app.close();
}
