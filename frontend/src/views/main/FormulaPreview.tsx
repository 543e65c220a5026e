// The recognised text drawn: formula parts by KaTeX, the rest as text. A part KaTeX refuses shows
// KaTeX's message in its place.

import { renderFormula } from '../../formula/render';
import { splitMath } from '../../formula/segments';

function MathPart({ latex, display }: { latex: string; display: boolean }) {
  const r = renderFormula(latex, display);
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
  if (text.trim() === '') {
    return (
      <div class="formula-preview empty" data-testid="formula-preview">
        <span class="placeholder">公式预览</span>
      </div>
    );
  }
  return (
    <div class="formula-preview" data-testid="formula-preview">
      {splitMath(text).map((part, i) =>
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
