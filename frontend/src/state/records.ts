// The records that cross the page bridge, with the JSON keys the service writes.

export interface RuntimeStatus {
  appVersion: string;
  pythonVersion: string;
  pythonPath: string;
  pythonReady: boolean;
  pipReady: boolean;
  pix2textReady: boolean;
  pix2textStatus: string;
  pix2textPort: number;
  hotkey: string;
  runtimeRoot: string;
  lastError: string;
  clipboardImageOK: boolean;
  updateBaseUrl: string;
}

export interface OCRResult {
  text: string;
  raw: string;
  imagePath: string;
  imageDataUrl: string;
  error: string;
}

export interface ConvertResult {
  outputDir: string;
  markdown: string;
  log: string;
  error: string;
}

export interface BatchItem {
  pdf: string;
  name: string;
  status: string;
  outputDir: string;
  markdown: string;
  error: string;
}

export interface BatchStatus {
  running: boolean;
  canceled: boolean;
  items: BatchItem[];
  current: number;
  total: number;
  done: number;
  failed: number;
  skipped: number;
  languages: string;
  outputRoot: string;
  message: string;
}

export interface TaskUpdate {
  kind: string;
  status: string;
  message: string;
}

export interface CommandLog {
  time: string;
  scope: string;
  line: string;
}

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  baseUrl: string;
  versionUrl: string;
  updateAvailable: boolean;
  error: string;
}

export const EVENTS = {
  ocrResult: 'ocr:result',
  taskUpdate: 'task:update',
  logEntry: 'log:entry',
  batchUpdate: 'batch:update',
  updateInfo: 'update:info',
} as const;
