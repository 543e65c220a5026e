// The failures a user can do something about, each with one Chinese sentence that says what to do.
// The page shows the sentence and, below it, the error text exactly as it came.

export interface FailureRule {
  name: string;
  match: RegExp;
  sentence: string;
}

// First match wins: the more particular rules come first.
export const FAILURE_RULES: readonly FailureRule[] = [
  {
    name: 'no model source reachable',
    match: /^Pix2Text 模型下载失败: 所有下载源均不可用/,
    sentence: '模型下载源都连不上：请检查网络后点击「重试」，或点击「导入模型包」选择已下载好的模型包。',
  },
  {
    name: 'model pack refused',
    match: /^模型包导入失败/,
    sentence: '这个模型包不能使用：请选择完整的模型包（含 pix2text、cnocr、cnstd 三个文件夹）后再导入。',
  },
  {
    name: 'no image on the clipboard',
    match: /Clipboard does not contain an image/i,
    sentence: '剪贴板里没有图片：请先截图或复制一张公式图片，再点击「识别剪贴板图片」。',
  },
  {
    name: 'clipboard tool missing',
    match: /剪贴板工具 \S+ 不可用|(xclip|wl-paste)[^\n]*(not found|No such file)/i,
    sentence: '找不到读取剪贴板的工具：请按下方提示安装对应的软件包（X11 为 xclip，Wayland 为 wl-clipboard）后重试。',
  },
  {
    name: 'models missing',
    match: /(model|模型)[^\n]*(not found|missing|No such file|缺失|不存在)|FileNotFoundError[^\n]*(model|\.onnx|\.pt)/i,
    sentence: '识别模型缺失或没有下载完整：请点击「安装/修复运行环境」，并保持网络畅通以便重新下载模型。',
  },
  {
    name: 'service not answering',
    match: /pix2text server is not running|Pix2Text 服务(启动超时|已退出|启动失败)|127\.0\.0\.1:\d+\/pix2text[^\n]*(Connection refused|Couldn't connect|Failed to connect)/i,
    sentence: '本机识别服务没有响应：请点击「启动识别服务」重试；仍然失败时，打开「命令日志」查看原因。',
  },
  {
    name: 'network time-out',
    match: /deadline exceeded|timed? ?out|time limit of [^\n]* exceeded|timeout awaiting|connection not set up within/i,
    sentence: '网络连接超时：请检查网络连接（或代理设置）后重试。',
  },
  {
    name: 'network unreachable',
    match: /Could(n't| not) resolve host|Couldn't connect to server|Failed to connect|Connection refused|Network is unreachable/i,
    sentence: '无法连接到服务器：请检查网络连接后重试。',
  },
];

// The models' fetch or import failed: the page offers to try again or to import a model pack.
export function offersModelRecovery(text: string): boolean {
  return text.startsWith('Pix2Text 模型下载失败') || text.startsWith('模型包导入失败');
}

// The sentence for a failure text; '' when it is none the user can act on.
export function failureSentence(text: string): string {
  if (!text) return '';
  for (const rule of FAILURE_RULES) {
    if (rule.match.test(text)) return rule.sentence;
  }
  return '';
}

// A file of a batch that did not convert, for a failure no rule above knows.
export const CONVERSION_FAILED_SENTENCE = '这个文件没有转换成功：请确认它是完好的 PDF，再打开「命令日志」查看原因后重试。';

// The runtime a batch needs could not be made ready, for a failure no rule above knows.
export const RUNTIME_FAILED_SENTENCE = '运行环境没有准备好：请在主窗口点击「安装/修复运行环境」，完成后再开始批量转换。';

export function conversionFailureSentence(text: string): string {
  return failureSentence(text) || CONVERSION_FAILED_SENTENCE;
}

export function runtimeFailureSentence(text: string): string {
  return failureSentence(text) || RUNTIME_FAILED_SENTENCE;
}
