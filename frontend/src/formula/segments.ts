// Where the formulas are in a recognised text: Markdown with $…$ / $$…$$ (and \(…\) / \[…\]), or
// one undelimited formula. The core tells a lone formula from mixed text by the same rules
// (tests/fixtures/formula_forms.json holds the cases both sides are checked against).

export type Segment =
  | { kind: 'text'; text: string }
  | { kind: 'math'; latex: string; display: boolean };

function escapedAt(s: string, i: number): boolean {
  let n = 0;
  while (i - n - 1 >= 0 && s[i - n - 1] === '\\') n++;
  return n % 2 === 1;
}

function hasUnescapedDollar(s: string): boolean {
  for (let i = 0; i < s.length; i++) if (s[i] === '$' && !escapedAt(s, i)) return true;
  return false;
}

function hasMathDelimiter(s: string): boolean {
  if (hasUnescapedDollar(s)) return true;
  for (let i = 0; i + 1 < s.length; i++) {
    if (s[i] === '\\' && !escapedAt(s, i) && '()[]'.includes(s[i + 1])) return true;
  }
  return false;
}

function looksLikeLatex(s: string): boolean {
  return /[\^_{]|\\[A-Za-z]/.test(s);
}

const PAIRS: ReadonlyArray<readonly [string, string, boolean]> = [
  ['$$', '$$', true],
  ['\\[', '\\]', true],
  ['\\(', '\\)', false],
  ['$', '$', false],
];

// The LaTeX of a text that is one formula and nothing else; null for mixed text, prose or an
// empty formula.
export function loneFormula(text: string): { latex: string; display: boolean } | null {
  const t = text.trim();
  if (t === '') return null;
  for (const [open, close, display] of PAIRS) {
    if (!t.startsWith(open)) continue;
    if (t.length < open.length + close.length || !t.endsWith(close) || escapedAt(t, t.length - close.length)) return null;
    const body = t.slice(open.length, t.length - close.length).trim();
    if (body === '' || hasMathDelimiter(body)) return null;
    return { latex: body, display };
  }
  if (hasMathDelimiter(t) || !looksLikeLatex(t)) return null;
  return { latex: t, display: true };
}

// The text cut into its prose and formula parts, in order. A delimiter without its closing
// partner is prose; an undelimited formula is one display part.
export function splitMath(text: string): Segment[] {
  const lone = loneFormula(text);
  if (lone && !hasMathDelimiter(text)) return [{ kind: 'math', ...lone }];
  const out: Segment[] = [];
  let prose = '';
  let i = 0;
  const flushProse = () => {
    if (prose !== '') out.push({ kind: 'text', text: prose });
    prose = '';
  };
  while (i < text.length) {
    let matched = false;
    if (!escapedAt(text, i)) {
      for (const [open, close, display] of PAIRS) {
        if (!text.startsWith(open, i)) continue;
        const end = findClose(text, i + open.length, close);
        if (end < 0) continue;
        const latex = text.slice(i + open.length, end);
        if (latex.trim() === '') continue;
        flushProse();
        out.push({ kind: 'math', latex: latex.trim(), display });
        i = end + close.length;
        matched = true;
        break;
      }
    }
    if (!matched) {
      prose += text[i];
      i++;
    }
  }
  flushProse();
  return out;
}

function findClose(text: string, from: number, close: string): number {
  for (let j = from; j <= text.length - close.length; j++) {
    if (text.startsWith(close, j) && !escapedAt(text, j)) {
      // "$" closes only an inline formula: "$$" there starts the next display one.
      if (close === '$' && text[j + 1] === '$') return -1;
      return j;
    }
  }
  return -1;
}
