// The recognised text, editable, with the copy controls under it and its rendering beside it.

import { COPY_FORMS, type CopyFormName } from '../../formula/copy_forms';
import { loneFormula } from '../../formula/segments';
import { FormulaPreview } from './FormulaPreview';

export function FormulaWorkbench({
  text,
  copyForm,
  copiedNote,
  onText,
  onCopyForm,
  onCopy,
  onCopyWord,
}: {
  text: string;
  copyForm: CopyFormName;
  copiedNote: string;
  onText: (text: string) => void;
  onCopyForm: (form: CopyFormName) => void;
  onCopy: () => void;
  onCopyWord: () => void;
}) {
  const empty = text.trim() === '';
  return (
    <>
      <div class="text-column">
        <textarea
          class="result-text"
          placeholder="识别出的 Markdown/LaTeX 会显示在这里"
          spellcheck={false}
          value={text}
          onInput={(e) => onText(e.currentTarget.value)}
        />
        <div class="copy-bar">
          <label class="copy-form-field">
            <span>复制格式</span>
            <select
              class="copy-form"
              value={copyForm}
              onChange={(e) => onCopyForm(e.currentTarget.value as CopyFormName)}
            >
              {COPY_FORMS.map((f) => (
                <option key={f.name} value={f.name}>
                  {f.label}
                </option>
              ))}
            </select>
          </label>
          <button type="button" class="btn small" disabled={empty} onClick={onCopy}>
            复制
          </button>
          <button type="button" class="btn small secondary" disabled={!loneFormula(text)} onClick={onCopyWord}>
            复制为 Word 公式
          </button>
          {copiedNote ? <span class="copy-note">{copiedNote}</span> : null}
        </div>
      </div>
      <FormulaPreview text={text} />
    </>
  );
}
