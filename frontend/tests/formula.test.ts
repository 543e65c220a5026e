// The formula parts of a recognised text, the rewrites KaTeX needs, and the rendering of each.

import katex from 'katex';
import { beforeAll, describe, expect, it } from 'vitest';
import { DrawPacer } from '../src/formula/pacer';
import { loadKatex, renderFormula } from '../src/formula/render';
import { expandColumns, rewriteForKatex } from '../src/formula/rewrite';
import { loneFormula, splitMath } from '../src/formula/segments';
// Shared with the core's tests: both sides must call the same texts formulas.
import shared from '../../tests/fixtures/formula_forms.json';



const katexAccepts = (latex: string) => {
  try {
    katex.renderToString(latex, { displayMode: true, throwOnError: true, strict: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

describe('a lone formula', () => {
  it.each(shared.formulas.map((r) => [r.name, r.text, r.formula] as const))('%s', (_name, text, formula) => {
    expect(loneFormula(text)?.latex ?? null).toBe(formula);
  });
});

describe('splitting mixed text', () => {
  const m = (latex: string, display: boolean) => ({ kind: 'math', latex, display });
  const t = (text: string) => ({ kind: 'text', text });
  it.each([
    ['prose only', 'no formulas here', [t('no formulas here')]],
    ['inline in prose', 'let $x^2$ be', [t('let '), m('x^2', false), t(' be')]],
    ['display between lines', 'a\n$$\ny\n$$\nb', [t('a\n'), m('y', true), t('\nb')]],
    ['bracket and paren', '\\(a\\) or \\[b\\]', [m('a', false), t(' or '), m('b', true)]],
    ['escaped dollars stay prose', 'costs \\$5 and \\$6', [t('costs \\$5 and \\$6')]],
    ['an unclosed dollar is prose', 'a $b', [t('a $b')]],
    ['undelimited LaTeX is one display formula', '\\frac{1}{2}', [m('\\frac{1}{2}', true)]],
    ['empty delimiters are prose', '$$ $$ x', [t('$$ $$ x')]],
  ])('%s', (_name, text, parts) => {
    expect(splitMath(text)).toEqual(parts);
  });
});

describe('rewrites for what OCR writes and KaTeX refuses', () => {
  // Each input is refused by KaTeX as it stands; its rewrite is what it becomes and KaTeX draws it.
  it.each([
    ['column repeat', '\\begin{array}{*{3}{c}}a&b&c\\end{array}', '\\begin{array}{ccc}a&b&c\\end{array}'],
    ['nested repeat with rules', '\\begin{array}{|*{2}{c|}}a&b\\end{array}', '\\begin{array}{|c|c|}a&b\\end{array}'],
    ['repeat beside plain columns', '\\begin{array} {l*{2}{r}}a&b&c\\end{array}', '\\begin{array} {lrr}a&b&c\\end{array}'],
    ['separator and width columns', '\\begin{array}{l@{}p{2cm}}a&b\\end{array}', '\\begin{array}{ll}a&b\\end{array}'],
    ['tabular', '\\begin{tabular}{cc}a&b\\end{tabular}', '\\begin{array}{cc}a&b\\end{array}'],
    ['eqnarray', '\\begin{eqnarray*}a&=&b\\end{eqnarray*}', '\\begin{array}{rcl}a&=&b\\end{array}'],
    ['spanning cell', '\\begin{array}{cc}\\multicolumn{2}{c}{x}\\\\a&b\\end{array}', '\\begin{array}{cc}x\\\\a&b\\end{array}'],
    ['partial rule', '\\begin{array}{cc}a&b\\\\\\cline{1-2}c&d\\end{array}', '\\begin{array}{cc}a&b\\\\\\hline c&d\\end{array}'],
    ['label and spacing', '\\label{eq:1}x\\vspace{2mm}\\hfill y', 'x\\quad  y'],
    ['equation number', 'x=1\\eqno(3)', 'x=1\\qquad (3)'],
    ['box', '\\mbox{if }x', '\\text{if }x'],
    ['upright greek', '\\upmu\\mathrm{m}', '\\mu\\mathrm{m}'],
    ['blackboard variants', '\\mathds{1}+\\mathbbm{R}', '\\mathbb{1}+\\mathbb{R}'],
    ['bold vectors', '\\varvec{v}\\cdot\\mathbfit{w}', '\\boldsymbol{v}\\cdot\\boldsymbol{w}'],
    ['subscript text', 'H\\textsubscript{2}O', 'H_{\\text{2}}O'],
    ['limits', '\\sum\\displaylimits_{i}', '\\sum\\limits_{i}'],
  ])('%s', (_name, input, output) => {
    expect(katexAccepts(input)).toBe(false);
    expect(rewriteForKatex(input)).toBe(output);
    expect(katexAccepts(output)).toBe(true);
  });

  it('leaves what KaTeX draws, and longer command names, as they are', () => {
    for (const s of ['\\frac{a}{b}', '\\labelx', '\\mboxy', '\\upmux', '\\begin{array}{cc}a&b\\end{array}', 'a*{2}{c}']) {
      expect(rewriteForKatex(s)).toBe(s);
    }
  });

  it('column lists: huge or malformed repeats stay for KaTeX to report', () => {
    expect(expandColumns('*{100000}{c}')).toBe('*{100000}{c}');
    expect(expandColumns('*{x}{c}')).toBe('*{x}{c}');
    expect(expandColumns('*{2}{c')).toBe('*{2}{c');
    expect(expandColumns('*{0}{c}l')).toBe('l');
    // Nested repeats multiply: 64^5 columns would take the page down.
    const nested = '*{64}{'.repeat(5) + 'c' + '}'.repeat(5);
    expect(expandColumns(nested).length).toBeLessThanOrEqual(nested.length + 512);
    expect(expandColumns('*{8}{*{8}{c}}')).toBe('c'.repeat(64));
  });
});

describe('rendering', () => {
  beforeAll(async () => {
    expect(await loadKatex()).toBe(true);
  });

  it('draws a formula, and the rewritten one too', () => {
    const r = renderFormula('\\begin{array}{*{2}{c}}1&2\\end{array}', true)!;
    expect('html' in r && r.html).toContain('class="katex');
  });

  it("a refused formula gives KaTeX's own message, unchanged", () => {
    const r = renderFormula('\\frac{a}{', false)!;
    expect(r).toEqual({ error: expect.stringContaining('KaTeX parse error') });
  });

  it('outside input cannot bring markup, links or styles', () => {
    for (const latex of ['\\href{javascript:alert(1)}{x}', '\\htmlClass{evil}{x}', '\\htmlStyle{color:red}{x}', '\\url{http://x}']) {
      const r = renderFormula(latex, false)!;
      const html = 'html' in r ? r.html : '';
      expect(html).not.toMatch(/href=|class="evil"|style="color:red"/);
    }
    const r = renderFormula('\\text{<img src=x onerror=alert(1)>}', false)!;
    expect('html' in r && r.html).not.toContain('<img');
  });
});

describe('pacing the drawings while the user types', () => {
  it.each([
    // [what, cost of the last drawing (ms), time since it ended (ms), may the next one start?]
    ['a drawing within the frame budget: every frame', 5, 0, true],
    ['a slow drawing: not while the page has had less than its time', 40, 39, false],
    ['a slow drawing: once the page has had as long again', 40, 40, true],
    ['a very slow drawing, long past', 300, 1000, true],
  ] as const)('%s', (_what, cost, since, may) => {
    let t = 1000;
    const pacer = new DrawPacer(() => t);
    expect(pacer.mayDraw()).toBe(true); // nothing drawn yet
    pacer.drew(t, t + cost);
    t += cost + since;
    expect(pacer.mayDraw()).toBe(may);
  });
});
