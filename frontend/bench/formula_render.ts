// Loaded into the program's main page by bench/formula_render.mjs: draws formulas the way the
// preview does (KaTeX, then into the page and laid out) and times each drawing.

import { drawFormula, loadKatex } from '../src/formula/render';

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// `draw` puts one version of the text into the box and reads its height, as a frame would.
function timeDraws(box: HTMLElement, runs: number, draw: (i: number) => void) {
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    draw(i);
    void box.offsetHeight;
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p95: percentile(times, 95), max: times[times.length - 1] };
}

// Every run draws a formula not drawn before (a different last digit, as while typing), so no
// kept drawing is reused. The reference puts the same source text into the box as plain text.
function measure(latex: string, runs: number) {
  const box = document.createElement('div');
  box.className = 'formula-preview';
  box.style.cssText = 'position:fixed;left:0;top:0;width:480px;max-height:none;visibility:hidden';
  document.body.appendChild(box);
  try {
    const variant = (i: number) => `${latex}+${i}`;
    const first = drawFormula(variant(0), true);
    if (!first) throw new Error('KaTeX is not loaded');
    if ('error' in first) throw new Error(first.error);
    timeDraws(box, 20, (i) => (box.innerHTML = (drawFormula(variant(i), true) as { html: string }).html)); // warm-up
    const ours = timeDraws(box, runs, (i) => (box.innerHTML = (drawFormula(variant(i + 1000), true) as { html: string }).html));
    // Where the time goes: KaTeX making its markup, without the page taking it in.
    const markupOnly = timeDraws(box, runs, (i) => void drawFormula(variant(i + 5000), true));
    const reference = timeDraws(box, runs, (i) => (box.textContent = variant(i)));
    return { ours, markupOnly, reference };
  } finally {
    box.remove();
  }
}

(window as unknown as { __formulaBench: (latex: string, runs: number) => Promise<ReturnType<typeof measure>> }).__formulaBench =
  async (latex, runs) => {
    if (!(await loadKatex())) throw new Error('KaTeX could not be loaded');
    return measure(latex, runs);
  };
