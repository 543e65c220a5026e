import type {
  BatchStatus,
  CommandLog,
  ConvertResult,
  DroppedFiles,
  InterruptedBatch,
  ModelProgress,
  PdfProgress,
  HistoryEntry,
  OCRResult,
  RuntimeStatus,
  TaskUpdate,
  UpdateInfo,
} from './records';

// The service methods the pages may call, with their arguments in order and their answers. A record
// answer may arrive as null, so every use checks. StopPix2Text and Shutdown are bound too, but no
// page calls them, so they are left out on purpose.
export interface BridgeMethods {
  GetStatus: { args: []; result: RuntimeStatus | null };
  EnsureRuntime: { args: []; result: RuntimeStatus | null };
  StartPix2Text: { args: []; result: RuntimeStatus | null };
  RecognizeClipboardImage: { args: []; result: OCRResult | null };
  RecognizeScreenRegion: { args: []; result: OCRResult | null };
  ConvertPDF: { args: [pdf: string, outputRoot: string, languages: string]; result: ConvertResult | null };
  PickPDF: { args: []; result: string | null };
  PickPDFs: { args: []; result: string[] | null };
  PickOutputFolder: { args: []; result: string | null };
  StartBatchConvert: { args: [pdfs: string[], outputRoot: string, languages: string]; result: BatchStatus | null };
  GetBatchStatus: { args: []; result: BatchStatus | null };
  CancelBatch: { args: []; result: BatchStatus | null };
  GetLogs: { args: []; result: CommandLog[] | null };
  ClearLogs: { args: []; result: CommandLog[] | null };
  OpenLogWindow: { args: []; result: null };
  OpenBatchWindow: { args: []; result: null };
  CheckForUpdate: { args: []; result: UpdateInfo | null };
  PerformUpdate: { args: []; result: null };
  GetCopyForm: { args: []; result: string | null };
  SetCopyForm: { args: [form: string]; result: null };
  GetServiceWarmUp: { args: []; result: boolean | null };
  SetServiceWarmUp: { args: [on: boolean]; result: null };
  // Answers the text as it went to the clipboard, in the chosen form.
  CopyText: { args: [text: string]; result: string | null };
  CopyMathML: { args: [latex: string, mathml: string]; result: null };
  ConvertPDFPages: { args: [pdf: string, outputRoot: string, languages: string, pages: string]; result: ConvertResult | null };
  StartBatchConvertSkippingConverted: { args: [pdfs: string[], outputRoot: string, languages: string]; result: BatchStatus | null };
  GetInterruptedBatch: { args: []; result: InterruptedBatch | null };
  DiscardInterruptedBatch: { args: []; result: null };
  OpenOutputFolder: { args: [folder: string]; result: null };
  OpenMarkdown: { args: [markdown: string]; result: null };
  GetHistory: { args: [query: string]; result: HistoryEntry[] | null };
  DeleteHistoryEntry: { args: [id: number]; result: null };
  ClearHistory: { args: []; result: null };
  OpenHistoryImage: { args: [id: number]; result: null };
  CopyHistoryText: { args: [text: string]; result: null };
  // Asks for a model pack (.zip) in a file dialog and unpacks it; a cancelled dialog fails with a
  // text containing "cancel".
  ImportModelPack: { args: []; result: RuntimeStatus | null };
}

export type MethodName = keyof BridgeMethods;
export type ArgsOf<M extends MethodName> = BridgeMethods[M]['args'];
export type ResultOf<M extends MethodName> = BridgeMethods[M]['result'];

// The five events of the service, and "history:added", "pdf:progress", "files:dropped" and
// "model:progress" beside them, with their payloads. A payload that is missing or not JSON arrives as null.
export interface BridgeEvents {
  'ocr:result': OCRResult;
  'task:update': TaskUpdate;
  'log:entry': CommandLog;
  'batch:update': BatchStatus;
  'update:info': UpdateInfo;
  'pdf:progress': PdfProgress;
  'files:dropped': DroppedFiles;
  'history:added': HistoryEntry;
  'model:progress': ModelProgress;
}

export type EventName = keyof BridgeEvents;
export type EventHandler<E extends EventName> = (payload: BridgeEvents[E] | null) => void;

export const EVENT_NAMES: readonly EventName[] = [
  'ocr:result',
  'task:update',
  'log:entry',
  'batch:update',
  'update:info',
  'pdf:progress',
  'files:dropped',
  'model:progress',
];

// What the pages see of the page bridge: a call by method name with the arguments in order, and
// subscriptions to the service's named events.
export interface Bridge {
  call<M extends MethodName>(method: M, ...args: ArgsOf<M>): Promise<ResultOf<M>>;
  on<E extends EventName>(eventName: E, handler: EventHandler<E>): void;
}

// A failed call: the message is the error text the service answered with.
export class BridgeError extends Error {}

// On the prototype, not the instance: an own `name` is enumerable and would be all that JSON
// keeps of the error.
Object.defineProperty(BridgeError.prototype, 'name', { value: 'BridgeError', configurable: true, writable: true });
