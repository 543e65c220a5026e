import type { ComponentChildren } from 'preact';
import { failureSentence } from '../../state/failure_text';

// The error of the last action. A failure the user can act on leads with one sentence saying what to
// do; the error text follows exactly as it came, then what the page offers to do about it (children).
// "×" hides this error until a different one comes; the page keeps which (`dismissed`), so it stays
// hidden when the page is drawn anew.
export function ErrorBox({
  text,
  dismissed,
  onDismiss,
  class: extra,
  children,
}: {
  text: string;
  dismissed: string;
  onDismiss: (text: string) => void;
  class?: string;
  children?: ComponentChildren;
}) {
  if (!text || text === dismissed) return null;
  const sentence = failureSentence(text);
  return (
    <div class={extra ? `error-wrap ${extra}` : 'error-wrap'} role="alert">
      <button type="button" class="error-close" title="关闭" aria-label="关闭" onClick={() => onDismiss(text)}>
        ×
      </button>
      {sentence ? <p class="error-sentence">{sentence}</p> : null}
      <div class="error-box">{text}</div>
      {children}
    </div>
  );
}
