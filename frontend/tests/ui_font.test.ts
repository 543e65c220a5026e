// The pages' CJK face (scripts/make-ui-font.py) against the texts it must draw: a page text with a
// character the face lacks would be drawn in the system's whole CJK font instead, which the face is
// there to spare. Run the script again after adding such a text.
/// <reference types="node" />

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join } from 'node:path';
import { describe, expect, it } from 'vitest';

const root = join(__dirname, '..', '..');
// The same sources and rule as scripts/make-ui-font.py: the pages and the core's user texts, every
// character from U+2E80 on.
const SOURCES = ['frontend/src', 'app', 'p2t', 'pyruntime', 'oshelpers', 'net', 'base', 'store', 'shell'];
const SUFFIXES = new Set(['.ts', '.tsx', '.css', '.cpp', '.h']);
const FIRST_CJK = 0x2e80;

function filesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name: string) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return filesUnder(path);
    return SUFFIXES.has(extname(name)) && name !== 'ui-font.css' ? [path] : [];
  });
}

// Where each character was found first, for the failure message.
function textCharacters(): Map<number, string> {
  const found = new Map<number, string>();
  for (const dir of SOURCES) {
    for (const file of filesUnder(join(root, dir))) {
      for (const ch of readFileSync(file, 'utf8')) {
        const code = ch.codePointAt(0)!;
        if (code >= FIRST_CJK && !found.has(code)) found.set(code, file.slice(root.length + 1));
      }
    }
  }
  return found;
}

// The code points an OpenType font maps to a glyph: its Unicode cmap subtables (format 4 and 12).
export function mappedCodePoints(font: Buffer): Set<number> {
  const numTables = font.readUInt16BE(4);
  let cmap = -1;
  for (let i = 0; i < numTables; i++) {
    const rec = 12 + 16 * i;
    if (font.toString('latin1', rec, rec + 4) === 'cmap') cmap = font.readUInt32BE(rec + 8);
  }
  if (cmap < 0) throw new Error('the font has no cmap table');
  const out = new Set<number>();
  const subtables = font.readUInt16BE(cmap + 2);
  for (let i = 0; i < subtables; i++) {
    const rec = cmap + 4 + 8 * i;
    const platform = font.readUInt16BE(rec);
    const encoding = font.readUInt16BE(rec + 2);
    if (!(platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10)))) continue;
    const at = cmap + font.readUInt32BE(rec + 4);
    const format = font.readUInt16BE(at);
    if (format === 4) {
      const segX2 = font.readUInt16BE(at + 6);
      const ends = at + 14;
      const starts = ends + segX2 + 2;
      const deltas = starts + segX2;
      const rangeOffsets = deltas + segX2;
      for (let s = 0; s < segX2; s += 2) {
        const end = font.readUInt16BE(ends + s);
        const start = font.readUInt16BE(starts + s);
        const delta = font.readUInt16BE(deltas + s);
        const rangeOffset = font.readUInt16BE(rangeOffsets + s);
        for (let c = start; c <= end && c !== 0xffff; c++) {
          let glyph = (c + delta) & 0xffff;
          if (rangeOffset !== 0) {
            const g = font.readUInt16BE(rangeOffsets + s + rangeOffset + 2 * (c - start));
            glyph = g === 0 ? 0 : (g + delta) & 0xffff;
          }
          if (glyph !== 0) out.add(c);
        }
      }
    } else if (format === 12) {
      const groups = font.readUInt32BE(at + 12);
      for (let g = 0; g < groups; g++) {
        const grp = at + 16 + 12 * g;
        const first = font.readUInt32BE(grp);
        const last = font.readUInt32BE(grp + 4);
        if (font.readUInt32BE(grp + 8) === 0 && first === last) continue;
        for (let c = first; c <= last; c++) out.add(c);
      }
    }
  }
  return out;
}

// The faces as ui-font.css declares them: file and unicode-range per face.
function declaredFaces(): Array<{ file: string; range: Set<number> }> {
  const css = readFileSync(join(root, 'frontend/src/styles/ui-font.css'), 'utf8');
  return [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => {
    const file = /url\('\/fonts\/([^']+)'\)/.exec(body)![1];
    const range = new Set<number>();
    for (const part of /unicode-range:\s*([^;]+);/.exec(body)![1].split(',')) {
      const [from, to] = part.trim().slice(2).split('-').map((x) => parseInt(x, 16));
      for (let c = from; c <= (to ?? from); c++) range.add(c);
    }
    return { file, range };
  });
}

const show = (codes: Iterable<number>) => [...codes].map((c) => String.fromCodePoint(c)).join('');

describe('the pages\' CJK face', () => {
  const faces = declaredFaces();
  const texts = textCharacters();

  it('has a regular and a bold face', () => {
    expect(faces.map((f) => f.file).sort()).toEqual(['vellumo-ui-bold.otf', 'vellumo-ui-regular.otf']);
  });

  it.each(faces.map((f) => [f.file, f]))('%s has every CJK character of the texts, and says exactly which it has', (_, face) => {
    const mapped = mappedCodePoints(readFileSync(join(root, 'frontend/public/fonts', face.file)));
    const lacking = [...texts.keys()].filter((c) => !mapped.has(c));
    expect(lacking.map((c) => `${String.fromCodePoint(c)} (${texts.get(c)})`), 'run scripts/make-ui-font.py').toEqual([]);
    // Exactly: a character outside the range would not be taken from the face, one inside it that
    // the face lacks would make the engine look for it there first.
    expect(show([...face.range].sort((a, b) => a - b))).toBe(show([...mapped].filter((c) => c >= FIRST_CJK).sort((a, b) => a - b)));
  });
});
