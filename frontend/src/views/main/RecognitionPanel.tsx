import type { OCRResult } from '../../bridge/records';

export function RecognitionPanel({
  recognition,
  clipboardImageOK,
  recognising,
  busy,
  onRecognise,
}: {
  recognition: OCRResult;
  clipboardImageOK: boolean;
  recognising: boolean;
  busy: boolean;
  onRecognise: () => void;
}) {
  return (
    <section class="panel recognition-panel">
      <div class="panel-head">
        <div>
          <h2 class="panel-title">公式识别</h2>
          <p class="panel-sub">{recognising ? '正在识别剪贴板图片...' : clipboardImageOK ? '剪贴板中有图片' : '剪贴板中没有图片'}</p>
        </div>
        <button type="button" class="btn primary small" disabled={busy} onClick={onRecognise}>
          {recognising ? '识别中' : '立即识别'}
        </button>
      </div>
      <div class="recognition-body">
        <div class="preview">
          {recognising ? (
            <span class="placeholder">正在识别...</span>
          ) : recognition.imageDataUrl ? (
            <img src={recognition.imageDataUrl} alt="剪贴板图片" />
          ) : (
            <span class="placeholder">等待剪贴板图片</span>
          )}
        </div>
        <textarea class="result-text" readOnly placeholder="识别出的 Markdown/LaTeX 会显示在这里" value={recognising ? '' : recognition.text} />
      </div>
      {recognition.imagePath ? (
        <p class="path-line" title={recognition.imagePath}>
          {recognition.imagePath}
        </p>
      ) : null}
    </section>
  );
}
