// KaTeX over the preview's formula parts. The same formulas come back at every keystroke of the
// text around them, so their drawings are kept (a small map, oldest out first).

import type Katex from 'katex';
import { rewriteForKatex } from './rewrite';

export type Rendered = { html: string } | { error: string };

// KaTeX is most of the page program: it is fetched when the first formula is to be drawn, and a
// page that never shows one never pays for it. Until it is in, formulas show as written.
let katex: typeof Katex | null = null;
let loading: Promise<boolean> | null = null;

export function katexLoaded(): boolean {
  return katex !== null;
}

// True once KaTeX can draw; false when it could not be loaded (formulas then stay as written).
export function loadKatex(): Promise<boolean> {
  loading ??= import('./katex_chunk').then(
    (m) => {
      katex = m.default;
      return true;
    },
    (e: unknown) => {
      console.error(`KaTeX could not be loaded: ${e instanceof Error ? e.message : String(e)}`);
      return false;
    },
  );
  return loading;
}

const KEEP = 200;
const cache = new Map<string, Rendered>();

// One drawing, without the kept ones (the benchmark measures this). Null while KaTeX is not loaded.
export function drawFormula(latex: string, display: boolean): Rendered | null {
  if (!katex) return null;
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

export function renderFormula(latex: string, display: boolean): Rendered | null {
  const key = (display ? 'D' : 'I') + latex;
  const hit = cache.get(key);
  if (hit) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  const out = drawFormula(latex, display);
  if (!out) return null;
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
