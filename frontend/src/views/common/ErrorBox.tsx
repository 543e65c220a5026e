export function ErrorBox({ text, class: extra }: { text: string; class?: string }) {
  if (!text) return null;
  return (
    <div class={extra ? `error-box ${extra}` : 'error-box'} role="alert">
      {text}
    </div>
  );
}
