// KaTeX over the preview's formula parts. The same formulas come back at every keystroke of the
// text around them, so their drawings are kept (a small map, oldest out first).

import katex from 'katex';
import { rewriteForKatex } from './rewrite';

export type Rendered = { html: string } | { error: string };

const KEEP = 200;
const cache = new Map<string, Rendered>();

// One drawing, without the kept ones (the benchmark measures this).
export function drawFormula(latex: string, display: boolean): Rendered {
  try {
    return {
      html: katex.renderToString(rewriteForKatex(latex), {
        displayMode: display,
        throwOnError: true,
        output: 'html',
        // OCR text is outside input: no links, no raw HTML classes or styles, bounded sizes.
        trust: false,
        strict: 'ignore',
        maxSize: 50,
        maxExpand: 1000,
      }),
    };
  } catch (e) {
    // KaTeX's own message; the view puts it in as text, never as markup.
    return { error: e instanceof Error ? e.message : String(e) };
  }
}

export function renderFormula(latex: string, display: boolean): Rendered {
  const key = (display ? 'D' : 'I') + latex;
  const hit = cache.get(key);
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  const out = drawFormula(latex, display);
  cache.set(key, out);
  if (cache.size > KEEP) cache.delete(cache.keys().next().value as string);
  return out;
}

// MathML for word processors, from temml's prebuilt file, fetched the first time it is needed.
export async function toMathML(latex: string, display: boolean): Promise<string> {
  const temml = (await import('temml')).default;
  return temml.renderToString(rewriteForKatex(latex), {
    displayMode: display,
    xml: true,
    annotate: true,
    throwOnError: true,
    trust: false,
  });
}
