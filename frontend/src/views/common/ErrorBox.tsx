import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { failureSentence } from '../../state/failure_text';

// The error of the last action. A failure the user can act on leads with one sentence saying what to
// do; the error text follows exactly as it came, then what the page offers to do about it (children).
// "×" hides this error until a different one comes.
export function ErrorBox({ text, class: extra, children }: { text: string; class?: string; children?: ComponentChildren }) {
  const [hidden, setHidden] = useState('');
  // An action clears the text before it runs: the same text coming back after that is a new error.
  if (!text) {
    if (hidden) setHidden('');
    return null;
  }
  if (text === hidden) return null;
  const sentence = failureSentence(text);
  return (
    <div class={extra ? `error-wrap ${extra}` : 'error-wrap'} role="alert">
      <button type="button" class="error-close" title="关闭" aria-label="关闭" onClick={() => setHidden(text)}>
        ×
      </button>
      {sentence ? <p class="error-sentence">{sentence}</p> : null}
      <div class="error-box">{text}</div>
      {children}
    </div>
  );
}
