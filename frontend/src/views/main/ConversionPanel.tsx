import type { ConvertResult } from '../../bridge/records';
import { LanguageSelect } from '../common/LanguageSelect';
import { OpenButtons } from '../common/OpenButtons';
import { canConvert } from './main_actions';

export function ConversionPanel({
  conversion,
  pdfPath,
  outputFolder,
  languages,
  converting,
  busy,
  onPdfPath,
  onOutputFolder,
  onLanguages,
  onPickPDF,
  onPickFolder,
  onConvert,
  pageRange = '',
  onPageRange = () => {},
  onOpen = () => {},
}: {
  conversion: ConvertResult;
  pdfPath: string;
  outputFolder: string;
  languages: string;
  converting: boolean;
  busy: boolean;
  onPdfPath: (v: string) => void;
  onOutputFolder: (v: string) => void;
  onLanguages: (v: string) => void;
  onPickPDF: () => void;
  onPickFolder: () => void;
  onConvert: () => void;
  pageRange?: string;
  onPageRange?: (v: string) => void;
  onOpen?: (method: 'OpenOutputFolder' | 'OpenMarkdown', path: string) => void;
}) {
  return (
    <section class="panel conversion-panel">
      <div class="panel-head">
        <div>
          <h2 class="panel-title">PDF 转 Markdown</h2>
          <p class="panel-sub">{conversion.markdown ? '转换完成' : '等待文件'}</p>
        </div>
      </div>
      <div class="field-row">
        <div class="field field-pdf">
          <label class="field-label" for="pdf-path">
            PDF 文件
          </label>
          <span class="field-controls">
            <input
              id="pdf-path"
              type="text"
              value={pdfPath}
              placeholder="选择或粘贴 PDF 路径"
              onInput={(e) => onPdfPath((e.currentTarget as HTMLInputElement).value)}
            />
            <button type="button" class="btn" disabled={busy} onClick={onPickPDF}>
              选择
            </button>
          </span>
        </div>
        <div class="field field-out">
          <label class="field-label" for="output-folder">
            输出目录
          </label>
          <span class="field-controls">
            <input
              id="output-folder"
              type="text"
              value={outputFolder}
              placeholder="留空时输出到原 PDF 所在目录"
              onInput={(e) => onOutputFolder((e.currentTarget as HTMLInputElement).value)}
            />
            <button type="button" class="btn" disabled={busy} onClick={onPickFolder}>
              选择
            </button>
            <button type="button" class="btn secondary" disabled={busy || outputFolder === ''} onClick={() => onOutputFolder('')}>
              清空
            </button>
          </span>
        </div>
        <div class="field field-pages">
          <label class="field-label" for="page-range">
            页码范围
          </label>
          <span class="field-controls">
            <input
              id="page-range"
              type="text"
              value={pageRange}
              placeholder="全部页，如 1-3,5"
              onInput={(e) => onPageRange((e.currentTarget as HTMLInputElement).value)}
            />
          </span>
        </div>
        <div class="field field-lang">
          <label class="field-label" for="languages">
            语言
          </label>
          <LanguageSelect id="languages" value={languages} onChange={onLanguages} disabled={busy} />
        </div>
        <div class="field field-go">
          <button type="button" class="btn primary" disabled={busy || !canConvert(pdfPath)} onClick={onConvert}>
            {converting ? '正在转换...' : '转换 PDF'}
          </button>
        </div>
      </div>
      {conversion.markdown || conversion.outputDir ? (
        <dl class="result-lines">
          {conversion.markdown ? (
            <div>
              <dt>Markdown 文件</dt>
              <dd title={conversion.markdown}>{conversion.markdown}</dd>
            </div>
          ) : null}
          {conversion.outputDir ? (
            <div>
              <dt>结果目录</dt>
              <dd title={conversion.outputDir}>{conversion.outputDir}</dd>
            </div>
          ) : null}
        </dl>
      ) : null}
      {conversion.outputDir && !conversion.error ? (
        <OpenButtons class="result-actions" outputDir={conversion.outputDir} markdown={conversion.markdown} onOpen={onOpen} />
      ) : null}
    </section>
  );
}
