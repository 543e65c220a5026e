// The records that cross the page bridge, with the JSON keys the service writes.

// What the recognition service process is doing.
export type ServiceState = 'Stopped' | 'Starting' | 'Running';

export interface RuntimeStatus {
  appVersion: string;
  pythonVersion: string;
  pythonPath: string;
  pythonReady: boolean;
  pipReady: boolean;
  pix2textReady: boolean;
  pix2textStatus: ServiceState;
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

// The recognition languages, as the selector shows them and as the service takes them. The first
// is every view's starting choice.
// Pages and time of the single conversion or the batch; times in milliseconds since the epoch.
export interface PdfProgress {
  scope: 'single' | 'batch';
  running: boolean;
  pagesDone: number;
  pagesTotal: number;
  pagesKnown: boolean;
  startedAt: number;
  estimatedEndAt: number;
  secondsPerPage: number;
}

// Where the fetch or the import of Pix2Text's models stands: file k of n, its bytes, the speed and
// the time left (-1 when unknown), and the host it comes from (empty for an import).
export interface ModelProgress {
  phase: 'fetch' | 'import';
  file: number;
  files: number;
  name: string;
  doneBytes: number;
  totalBytes: number;
  bytesPerSecond: number;
  secondsLeft: number;
  source: string;
}

// PDFs dropped on a window, handed over by the shell.
export interface DroppedFiles {
  view: string;
  pdfs: string[];
  refused: string;
}

// The unfinished files of a batch an earlier run of the program left.
export interface InterruptedBatch {
  pdfs: string[];
  outputRoot: string;
  languages: string;
  skipConverted: boolean;
}

export const LANGUAGES = [
  { label: '中英文', value: 'en,ch_sim' },
  { label: '英文', value: 'en' },
  { label: '中文', value: 'ch_sim' },
] as const;

export const DEFAULT_LANGUAGES: string = LANGUAGES[0].value;

// One stored recognition of the history, newest first in lists; `id` names it in later calls.
export interface HistoryEntry {
  id: number;
  time: string;
  text: string;
  raw: string;
  imagePath: string;
  thumbnailDataUrl: string;
}
