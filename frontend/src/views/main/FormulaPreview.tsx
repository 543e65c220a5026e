// The recognised text drawn: formula parts by KaTeX, the rest as text. A part KaTeX refuses shows
// KaTeX's message in its place. Drawing is paced (DrawPacer): a slow drawing does not stall typing.
// KaTeX comes with the first formula to draw; until it is in, formulas show as written.

import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from 'preact/hooks';
import { DrawPacer, pageFrames } from '../../formula/pacer';
import { katexLoaded, loadKatex, renderFormula } from '../../formula/render';
import { splitMath } from '../../formula/segments';

function MathPart({ latex, display }: { latex: string; display: boolean }) {
  const r = renderFormula(latex, display);
  if (!r) {
    return (
      <span class={`formula-source${display ? ' display' : ''}`} data-testid="formula-source">
        {latex}
      </span>
    );
  }
  if ('error' in r) {
    return (
      <span class={`formula-error${display ? ' display' : ''}`} title={latex}>
        {r.error}
      </span>
    );
  }
  // KaTeX's own markup, made with trust off: no links, classes or styles from the text.
  return <span class={display ? 'formula-display' : 'formula-inline'} dangerouslySetInnerHTML={{ __html: r.html }} />;
}

export function FormulaPreview({ text }: { text: string }) {
  const pacer = useMemo(() => new DrawPacer(pageFrames.now), []);
  const shown = useRef<string | null>(null);
  const waiting = useRef(false);
  const started = useRef(0);
  const box = useRef<HTMLDivElement>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  const drawNow = shown.current === null || shown.current === text || pacer.mayDraw();
  const target = drawNow ? text : (shown.current as string);
  const fresh = target !== shown.current;
  if (fresh) started.current = pageFrames.now();
  const parts = splitMath(target);
  const needsKatex = !katexLoaded() && parts.some((part) => part.kind === 'math');

  useEffect(() => {
    if (!needsKatex) return;
    let live = true;
    void loadKatex().then((ok) => {
      if (ok && live) redraw(0);
    });
    return () => {
      live = false;
    };
  }, [needsKatex]);

  useLayoutEffect(() => {
    if (fresh) {
      // The layout the browser would do before the paint anyway, done now so the cost counts it.
      void box.current?.offsetHeight;
      pacer.drew(started.current, pageFrames.now());
    }
    shown.current = target;
    if (target !== text && !waiting.current) {
      waiting.current = true;
      const check = () => {
        if (!pacer.mayDraw()) return pageFrames.request(check);
        waiting.current = false;
        redraw(0);
      };
      pageFrames.request(check);
    }
  });

  if (target.trim() === '') {
    return (
      <div ref={box} class="formula-preview empty" data-testid="formula-preview">
        <span class="placeholder">公式预览</span>
      </div>
    );
  }
  return (
    <div ref={box} class="formula-preview" data-testid="formula-preview">
      {parts.map((part, i) =>
        part.kind === 'text' ? (
          <span key={i} class="formula-text">
            {part.text}
          </span>
        ) : (
          <MathPart key={i} latex={part.latex} display={part.display} />
        ),
      )}
    </div>
  );
}
