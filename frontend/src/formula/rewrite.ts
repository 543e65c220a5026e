// What formula OCR writes but KaTeX refuses, rewritten to what KaTeX draws the same or nearly so.
// Only for the preview and the MathML: what the user copies is the text as it stands.

// The balanced {…} group that opens at `open` (a "{"), or null when it never closes.
function group(s: string, open: number): { body: string; end: number } | null {
  if (s[open] !== '{') return null;
  let depth = 0;
  for (let i = open; i < s.length; i++) {
    const c = s[i];
    if (c === '\\') {
      i++;
      continue;
    }
    if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return { body: s.slice(open + 1, i), end: i + 1 };
  }
  return null;
}

// A repeat that would blow the column list up (nested repeats multiply) is left alone: KaTeX
// then says what is wrong.
const MAX_REPEAT = 64;
const MAX_SPEC = 512;

// A column list with *{n}{cols} repeats written out, @{…} separators dropped and p/m/b{width}
// columns as plain left-aligned ones.
export function expandColumns(spec: string): string {
  let out = '';
  for (let i = 0; i < spec.length; ) {
    const c = spec[i];
    if (c === '*') {
      const count = group(spec, i + 1);
      const cols = count ? group(spec, count.end) : null;
      const n = count ? Number(count.body.trim()) : NaN;
      if (count && cols && Number.isInteger(n) && n >= 0 && n <= MAX_REPEAT) {
        const one = expandColumns(cols.body);
        if (out.length + one.length * n <= MAX_SPEC) {
          out += one.repeat(n);
          i = cols.end;
          continue;
        }
      }
    } else if (c === '@' || c === '!' || c === '>' || c === '<') {
      const arg = group(spec, i + 1);
      if (arg) {
        i = arg.end;
        continue;
      }
    } else if (c === 'p' || c === 'm' || c === 'b') {
      const arg = group(spec, i + 1);
      if (arg) {
        out += 'l';
        i = arg.end;
        continue;
      }
    }
    out += c;
    i++;
  }
  return out;
}

function rewriteColumnLists(latex: string): string {
  const re = /\\begin\{(array|tabular)\}\s*(?=\{)/g;
  let out = '';
  let last = 0;
  for (let m = re.exec(latex); m; m = re.exec(latex)) {
    const spec = group(latex, re.lastIndex);
    if (!spec) continue;
    out += latex.slice(last, re.lastIndex) + '{' + expandColumns(spec.body) + '}';
    last = spec.end;
    re.lastIndex = spec.end;
  }
  return out + latex.slice(last);
}

// \multicolumn{n}{spec}{cell}: the cell alone (KaTeX has no spanning cells).
function dropMulticolumn(latex: string): string {
  const re = /\\multicolumn(?![A-Za-z])\s*/g;
  let out = '';
  let last = 0;
  for (let m = re.exec(latex); m; m = re.exec(latex)) {
    const n = group(latex, re.lastIndex);
    const spec = n ? group(latex, n.end) : null;
    const cell = spec ? group(latex, spec.end) : null;
    if (!cell) continue;
    out += latex.slice(last, m.index) + cell.body;
    last = cell.end;
    re.lastIndex = cell.end;
  }
  return out + latex.slice(last);
}

// Plain substitutions; a command name must end where the pattern ends.
const COMMANDS: ReadonlyArray<readonly [RegExp, string]> = [
  [/\\begin\{tabular\}/g, '\\begin{array}'],
  [/\\end\{tabular\}/g, '\\end{array}'],
  [/\\begin\{eqnarray\*?\}/g, '\\begin{array}{rcl}'],
  [/\\end\{eqnarray\*?\}/g, '\\end{array}'],
  [/\\cline(?![A-Za-z])\s*\{[^{}]*\}/g, '\\hline '],
  [/\\(?:label|vspace\*?)(?![A-Za-z])\s*\{[^{}]*\}/g, ''],
  [/\\(?:smallskip|medskip|bigskip|noindent)(?![A-Za-z])/g, ''],
  [/\\hfill(?![A-Za-z])/g, '\\quad '],
  [/\\(?:eqno|leqno)(?![A-Za-z])/g, '\\qquad '],
  [/\\mbox(?![A-Za-z])/g, '\\text'],
  [/\\textsubscript(?![A-Za-z])\s*\{([^{}]*)\}/g, '_{\\text{$1}}'],
  [/\\displaylimits(?![A-Za-z])/g, '\\limits'],
  [/\\(?:mathds|mathbbm)(?![A-Za-z])/g, '\\mathbb'],
  [/\\(?:varvec|mathbfit)(?![A-Za-z])/g, '\\boldsymbol'],
  [/\\up(alpha|beta|gamma|delta|epsilon|varepsilon|zeta|eta|theta|vartheta|iota|kappa|lambda|mu|nu|xi|pi|varpi|rho|varrho|sigma|varsigma|tau|upsilon|phi|varphi|chi|psi|omega|Gamma|Delta|Theta|Lambda|Xi|Pi|Sigma|Upsilon|Phi|Psi|Omega)(?![A-Za-z])/g, '\\$1'],
];

export function rewriteForKatex(latex: string): string {
  let s = rewriteColumnLists(latex);
  for (const [re, to] of COMMANDS) s = s.replace(re, to);
  return dropMulticolumn(s);
}
