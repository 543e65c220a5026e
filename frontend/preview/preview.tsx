// Dev-only preview: the three views on the fake bridge, with a scenario chosen by the address,
// e.g. ?view=batch&scenario=running. Nothing here ships.

import { render } from 'preact';
import { FakeBridge } from '../src/bridge/fake';
import type { BatchItem, BatchStatus, CommandLog, RuntimeStatus } from '../src/bridge/records';
import { startup } from '../src/state/actions';
import { chooseView } from '../src/state/format';
import { browserClock } from '../src/state/frame';
import { initialState, Store } from '../src/state/store';
import { BatchView } from '../src/views/batch/BatchView';
import { LogView } from '../src/views/logs/LogView';
import { MainView } from '../src/views/main/MainView';
import 'katex/dist/katex.min.css';
import '../src/styles/app.css';

const params = new URLSearchParams(location.search);
const view = chooseView(location.search);
const scenario = params.get('scenario') ?? '';
document.documentElement.dataset.view = view;

const never = () => new Promise<never>(() => {});

const ready: RuntimeStatus = {
  ...initialState().status,
  appVersion: '0.2.3',
  pythonVersion: '3.12.10',
  pythonPath: 'C:\\Users\\lin\\AppData\\Local\\Programs\\Python\\Python312\\python.exe',
  pythonReady: true,
  pipReady: true,
  pix2textReady: true,
  pix2textStatus: 'Running',
  pix2textPort: 18898,
  runtimeRoot: 'C:\\Users\\lin\\AppData\\Local\\Programs\\Python',
  clipboardImageOK: true,
};

function logLine(n: number): CommandLog {
  const s = String(n % 60).padStart(2, '0');
  const m = String(Math.floor(n / 60) % 60).padStart(2, '0');
  const lines = [
    'Collecting pix2text==1.1.4',
    '  Downloading https://mirror.example/packages/pix2text-1.1.4-py3-none-any.whl (120 kB)',
    'Requirement already satisfied: numpy in c:\\users\\lin\\appdata\\local\\programs\\python\\python312\\lib\\site-packages (from pix2text) (1.26.4)',
    '下载进度 34.5 MB / 120.0 MB，用时 12s',
  ];
  return { time: `2025-03-04T09:${m}:${s}+08:00`, scope: n % 5 === 0 ? 'PDF转换' : 'pip', line: lines[n % lines.length] };
}

function formulaImage(): string {
  const c = document.createElement('canvas');
  c.width = 520;
  c.height = 140;
  const g = c.getContext('2d')!;
  g.fillStyle = '#fff';
  g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#111';
  g.font = 'italic 44px serif';
  g.fillText('E = mc² + ∫ f(x) dx', 30, 85);
  return c.toDataURL('image/png');
}

const item = (pdf: string, status: string, over: Partial<BatchItem> = {}): BatchItem => ({
  pdf,
  name: pdf.replace(/^.*[/\\]/, ''),
  status,
  outputDir: '',
  markdown: '',
  error: '',
  ...over,
});

const pdfs = Array.from({ length: 14 }, (_, i) => `D:\\论文\\2024\\chapter-${String(i + 1).padStart(2, '0')}-多模态公式识别综述.pdf`);

function runningBatch(canceled: boolean): BatchStatus {
  return {
    ...initialState().batch,
    running: true,
    canceled,
    total: pdfs.length,
    current: 9,
    done: 7,
    failed: 1,
    skipped: 0,
    message: '正在转换 chapter-10-多模态公式识别综述.pdf',
    items: pdfs.map((p, i) => {
      if (i < 9 && i !== 4) return item(p, 'done', { outputDir: p.replace(/\.pdf$/, '-output'), markdown: p.replace(/\.pdf$/, '-output\\' + p.replace(/^.*\\/, '').replace(/\.pdf$/, '.md')) });
      if (i === 4) return item(p, 'error', { error: 'p2t predict failed: exit status 1\nRuntimeError: CUDA not available' });
      if (i === 9) return item(p, 'running');
      return item(p, 'pending');
    }),
  };
}

function finishedBatch(): BatchStatus {
  const b = runningBatch(true);
  return {
    ...b,
    running: false,
    skipped: 4,
    done: 8,
    failed: 2,
    message: '批量转换已中断：成功 8，失败 2，跳过 4',
    items: b.items.map((it, i) => (i === 9 ? { ...it, status: 'canceled', error: '已中断' } : i > 9 ? { ...it, status: 'skipped' } : it)),
  };
}

const bridge = new FakeBridge()
  .answer('GetStatus', () => (scenario === 'empty' ? never() : ready))
  .answer('GetLogs', () => (scenario === 'flood' || scenario === 'modal' ? Array.from({ length: 800 }, (_, i) => logLine(i)) : []))
  .answer('GetBatchStatus', () =>
    scenario === 'running' ? runningBatch(false) : scenario === 'cancelling' ? runningBatch(true) : scenario === 'finished' ? finishedBatch() : null,
  )
  .answer('ConvertPDF', never)
  .answer('EnsureRuntime', never)
  .answer('PerformUpdate', never)
  .answer('OpenLogWindow', () => null)
  .answer('OpenBatchWindow', () => null)
  .answer('CancelBatch', never)
  .answer('GetCopyForm', () => 'recognised')
  .answer('SetCopyForm', () => null)
  .answer('CopyText', (text) => text)
  .answer('CopyMathML', () => null);

const store = new Store(browserClock());
startup(store, bridge, view);

if (view === 'main' && scenario !== 'empty') {
  store.set({
    recognition: {
      text: '$$E = mc^2 + \\int f(x)\\,dx$$',
      raw: '{}',
      imagePath: 'C:\\Users\\lin\\AppData\\Local\\VellumoClient\\clipboard\\clip-20250304-090507.png',
      imageDataUrl: formulaImage(),
      error: '',
    },
    pdfPath: 'D:\\论文\\2024\\chapter-01-多模态公式识别综述.pdf',
    conversion: { outputDir: 'D:\\论文\\2024\\chapter-01-output', markdown: 'D:\\论文\\2024\\chapter-01-output\\chapter-01.md', log: '', error: '' },
    task: { kind: 'PDF 转换', status: 'ready', message: 'PDF 转换完成' },
  });
}
if (scenario === 'banner') {
  bridge.emit('update:info', { currentVersion: '0.2.3', latestVersion: '0.2.4', baseUrl: '', versionUrl: '', updateAvailable: true, error: '' });
  store.set({ errorText: 'register hotkey Ctrl+Alt+M failed: 热键已被其他程序占用' });
}
if (scenario === 'modal') {
  store.set({ busyKind: 'pdf', task: { kind: 'PDF 转换', status: 'running', message: '正在转换 PDF...' } });
}
if (scenario === 'error') {
  store.set({
    task: { kind: '运行环境', status: 'error', message: 'Pix2Text 校验失败: exit status 1' },
    errorText: 'Pix2Text 校验失败: exit status 1\nTraceback (most recent call last):\n  File "<string>", line 1, in <module>\nModuleNotFoundError: No module named \'cnstd\'',
  });
}
if (scenario === 'pending') {
  store.set({ pendingList: pdfs.slice(0, 5), batchOutputRoot: 'D:\\输出' });
}
if (scenario === 'flood') {
  let n = 800;
  const timer = setInterval(() => {
    for (let i = 0; i < 200; i++) bridge.emit('log:entry', logLine(n++));
    if (n > 20000) clearInterval(timer);
  }, 5);
}

const View = view === 'logs' ? LogView : view === 'batch' ? BatchView : MainView;
render(<View store={store} bridge={bridge} />, document.getElementById('app')!);
(window as unknown as { previewStore: Store }).previewStore = store;

// For the screenshot script: does anything overflow the window?
setTimeout(() => {
  const el = document.scrollingElement!;
  const page = document.querySelector('.main-page, .sheet') as HTMLElement;
  document.body.dataset.fit = JSON.stringify({
    window: [innerWidth, innerHeight],
    document: [el.scrollWidth, el.scrollHeight],
    page: [page.scrollWidth, page.scrollHeight, page.clientWidth, page.clientHeight],
    heights: [...document.querySelectorAll('.main-page > *, .workspace > *, .recognition-panel > *')].map(
      (e) => `${e.className.split(' ').pop()}:${Math.round(e.getBoundingClientRect().height)}/${(e as HTMLElement).scrollHeight}`,
    ),
  });
}, 1500);

// ?view=logs&scenario=bench: 50,000 "log:entry" events fed in tasks of 100, as a flood arrives,
// through the page as built, then the same through the old way of drawing (copy the list and
// rewrite the pane with a new formatter per line, on every event). Results in body[data-bench];
// the timer tasks that feed the flood are counted in, so the first figure is an upper bound.
if (scenario === 'bench') {
  const total = 50_000;
  const perTask = 100;
  const pane = () => document.querySelector('[data-testid="log-pane"]') as HTMLElement;
  const feed = (each: (e: CommandLog) => void, done: (ms: number) => void) => {
    let n = 0;
    const t0 = performance.now();
    const step = () => {
      for (let i = 0; i < perTask && n < total; i++) each(logLine(n++));
      if (n < total) setTimeout(step, 0);
      else requestAnimationFrame(() => done(performance.now() - t0));
    };
    step();
  };
  const oldLine = (e: CommandLog) => {
    const f = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    return `[${f.format(new Date(e.time))}] [${e.scope || '命令'}] ${e.line}`;
  };
  setTimeout(() => {
    feed(
      (e) => bridge.emit('log:entry', e),
      (now) => {
        const oldCount = 1000;
        let list: CommandLog[] = [];
        let n = 0;
        const t0 = performance.now();
        while (n < oldCount) {
          const next = [...list, logLine(n++)];
          list = next.length > 300 ? next.slice(next.length - 300) : next;
          pane().textContent = list.map(oldLine).join('\n');
          void pane().scrollHeight;
        }
        const old = performance.now() - t0;
        document.body.dataset.bench = JSON.stringify({
          events: total,
          afterUsPerEvent: +((now * 1000) / total).toFixed(2),
          beforeUsPerEvent: +((old * 1000) / oldCount).toFixed(1),
          beforeSample: oldCount,
        });
      },
    );
  }, 200);
}
