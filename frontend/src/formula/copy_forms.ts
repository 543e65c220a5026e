// The forms a formula can be copied in, by their names on the bridge, with what the page shows.

export type CopyFormName = 'recognised' | 'latex' | 'dollar' | 'double-dollar' | 'paren' | 'bracket';

export const COPY_FORMS: ReadonlyArray<{ name: CopyFormName; label: string }> = [
  { name: 'recognised', label: '按识别结果' },
  { name: 'latex', label: '纯 LaTeX' },
  { name: 'dollar', label: '$…$' },
  { name: 'double-dollar', label: '$$…$$' },
  { name: 'paren', label: '\\(…\\)' },
  { name: 'bracket', label: '\\[…\\]' },
];

export function isCopyForm(name: unknown): name is CopyFormName {
  return COPY_FORMS.some((f) => f.name === name);
}
