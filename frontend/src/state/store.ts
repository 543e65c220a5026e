// The values every view keeps, with their starting values, and a small observable holder.

import type {
  BatchStatus,
  CommandLog,
  ConvertResult,
  OCRResult,
  RuntimeStatus,
  TaskUpdate,
  UpdateInfo,
} from './records';

export interface PageState {
  status: RuntimeStatus;
  task: TaskUpdate;
  update: UpdateInfo;
  recognition: OCRResult;
  conversion: ConvertResult;
  pdfPath: string;
  outputFolder: string;
  languages: string;
  busyKind: string;
  errorText: string;
  logs: CommandLog[];
  batch: BatchStatus;
  pendingList: string[];
  batchOutputRoot: string;
  batchLanguages: string;
  bannerDismissed: boolean;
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
    languages: 'en,ch_sim',
    busyKind: '',
    errorText: '',
    logs: [],
    batch: {
      running: false,
      canceled: false,
      items: [],
      current: 0,
      total: 0,
      done: 0,
      failed: 0,
      skipped: 0,
      languages: 'en,ch_sim',
      outputRoot: '',
      message: '',
    },
    pendingList: [],
    batchOutputRoot: '',
    batchLanguages: 'en,ch_sim',
    bannerDismissed: false,
  };
}

type Patch = Partial<PageState> | ((s: PageState) => Partial<PageState>);

export class Store {
  private current: PageState;
  private listeners = new Set<(s: PageState) => void>();

  constructor(state: PageState = initialState()) {
    this.current = state;
  }

  get state(): PageState {
    return this.current;
  }

  set(patch: Patch): void {
    const p = typeof patch === 'function' ? patch(this.current) : patch;
    this.current = { ...this.current, ...p };
    for (const l of this.listeners) l(this.current);
  }

  subscribe(listener: (s: PageState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
