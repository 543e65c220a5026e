export type OpenMethod = 'OpenOutputFolder' | 'OpenMarkdown';

// "打开文件夹" and, when there is a Markdown file, "打开 Markdown": what a conversion made, opened
// by the desktop through the service.
export function OpenButtons({
  class: cls,
  outputDir,
  markdown,
  onOpen,
}: {
  class: string;
  outputDir: string;
  markdown: string;
  onOpen: (method: OpenMethod, path: string) => void;
}) {
  return (
    <div class={cls}>
      <button type="button" class="btn small secondary" onClick={() => onOpen('OpenOutputFolder', outputDir)}>
        打开文件夹
      </button>
      {markdown ? (
        <button type="button" class="btn small secondary" onClick={() => onOpen('OpenMarkdown', markdown)}>
          打开 Markdown
        </button>
      ) : null}
    </div>
  );
}
