// The values every view keeps, with their starting values, and a small observable holder that
// tells its views at most once per frame.

import {
  DEFAULT_LANGUAGES,
  type BatchStatus,
  type CommandLog,
  type ConvertResult,
  type InterruptedBatch,
  type ModelProgress,
  type PdfProgress,
  type OCRResult,
  type RuntimeStatus,
  type TaskUpdate,
  type UpdateInfo,
} from '../bridge/records';
import type { CopyFormName } from '../formula/copy_forms';
import { DrawScheduler, immediateClock, type FrameClock } from './frame';
import { LogBook } from './log_book';

// What the main view is doing; '' when idle. One action at a time.
export type BusyKind = '' | 'runtime' | 'server' | 'update' | 'ocr' | 'capture' | 'pickPDF' | 'pickFolder' | 'pdf' | 'performUpdate' | 'modelPack';

export interface PageState {
  status: RuntimeStatus;
  task: TaskUpdate;
  update: UpdateInfo;
  recognition: OCRResult;
  conversion: ConvertResult;
  pdfPath: string;
  outputFolder: string;
  languages: string;
  busyKind: BusyKind;
  errorText: string;
  // The error the user closed with "×": hidden until a different one comes, or the same one anew
  // after an action cleared the text.
  dismissedError: string;
  batch: BatchStatus;
  pendingList: string[];
  batchOutputRoot: string;
  batchLanguages: string;
  // The finished batch was cleared from the window, or its list edited: a new list starts clean.
  // The next batch that runs shows again.
  batchSetAside: boolean;
  // "中断任务" was clicked and its answer has not come yet.
  cancelRequested: boolean;
  bannerDismissed: boolean;
  // How formulas are copied; kept by the service.
  copyForm: CopyFormName;
  // "启动时预热识别服务"; kept by the service.
  warmUp: boolean;
  // The user's edit of the recognised text, for the record it was made on: a new record starts
  // from its own text again.
  draft: { of: OCRResult; text: string } | null;
  // What the last copy put on the clipboard, for the text it was made from.
  copied: { of: string; note: string } | null;
  // The single conversion's page range ("1-3,5"; empty: all pages).
  pageRange: string;
  // The next batch skips files whose Markdown is newer than the PDF.
  skipConverted: boolean;
  // Where the single conversion and the batch stand in pages and time; null before the first.
  singleProgress: PdfProgress | null;
  batchProgress: PdfProgress | null;
  // A batch an earlier run of the program left unfinished, offered until taken up or dismissed.
  interruptedBatch: InterruptedBatch | null;
  // The newest figures of the models' fetch or import, for the running task they came under; null
  // once that task is over.
  modelProgress: ModelProgress | null;
}

export function initialState(): PageState {
  return {
    status: {
      appVersion: '0.1.0',
      pythonVersion: '3.12',
      pythonPath: '',
      pythonReady: false,
      pipReady: false,
      pix2textReady: false,
      pix2textStatus: 'Stopped',
      pix2textPort: 0,
      hotkey: 'Ctrl+Alt+M',
      runtimeRoot: '',
      lastError: '',
      clipboardImageOK: false,
      updateBaseUrl: '',
    },
    task: { kind: '就绪', status: 'ready', message: '可以开始使用' },
    update: { currentVersion: '', latestVersion: '', baseUrl: '', versionUrl: '', updateAvailable: false, error: '' },
    recognition: { text: '', raw: '', imagePath: '', imageDataUrl: '', error: '' },
    conversion: { outputDir: '', markdown: '', log: '', error: '' },
    pdfPath: '',
    outputFolder: '',
    languages: DEFAULT_LANGUAGES,
    busyKind: '',
    errorText: '',
    dismissedError: '',
    batch: {
      running: false,
      canceled: false,
      items: [],
      current: 0,
      total: 0,
      done: 0,
      failed: 0,
      skipped: 0,
      languages: DEFAULT_LANGUAGES,
      outputRoot: '',
      message: '',
    },
    pendingList: [],
    batchOutputRoot: '',
    batchLanguages: DEFAULT_LANGUAGES,
    batchSetAside: false,
    cancelRequested: false,
    bannerDismissed: false,
    copyForm: 'recognised',
    warmUp: true,
    draft: null,
    copied: null,
    pageRange: '',
    skipConverted: false,
    singleProgress: null,
    batchProgress: null,
    interruptedBatch: null,
    modelProgress: null,
  };
}

type Patch = Partial<PageState> | ((s: PageState) => Partial<PageState>);
type Listener = () => void;

// The state is current at once for the code that reads it; the views hear of a change in the next
// frame, once for any number of changes. The log has listeners of its own: most of the page does
// not draw it, and a flood of entries must not redraw what does not show them.
export class Store {
  private current: PageState;
  readonly logs = new LogBook();
  // The error texts this page has shown lately, newest last (see noteShownError).
  seenErrors: string[] = [];
  private readonly scheduler: DrawScheduler;
  private readonly stateListeners = new Set<Listener>();
  private readonly logListeners = new Set<Listener>();
  private stateChanged = false;
  private logsChanged = false;

  constructor(clock: FrameClock = immediateClock, state: PageState = initialState()) {
    this.current = state;
    this.scheduler = new DrawScheduler(clock);
    this.scheduler.onDraw(() => this.draw());
  }

  get state(): PageState {
    return this.current;
  }

  set(patch: Patch): void {
    const p = typeof patch === 'function' ? patch(this.current) : patch;
    this.current = { ...this.current, ...p };
    // Cleared within the same frame as the same text comes back: still a new error.
    if (this.current.errorText === '' && this.current.dismissedError !== '') this.current.dismissedError = '';
    this.stateChanged = true;
    this.scheduler.request();
  }

  appendLog(entry: CommandLog): void {
    this.logs.append(entry);
    this.logsChanged = true;
    this.scheduler.request();
  }

  replaceLogs(list: readonly CommandLog[]): void {
    this.logs.replace(list);
    this.logsChanged = true;
    this.scheduler.request();
  }

  subscribe(listener: Listener): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  subscribeLogs(listener: Listener): () => void {
    this.logListeners.add(listener);
    return () => this.logListeners.delete(listener);
  }

  private draw(): void {
    const state = this.stateChanged;
    const logs = this.logsChanged;
    this.stateChanged = false;
    this.logsChanged = false;
    if (state) for (const l of [...this.stateListeners]) l();
    if (logs) for (const l of [...this.logListeners]) l();
  }
}
