// Pure rules shared by the views: which view to draw, the text of a failed call, the log line.

import type { CommandLog } from './records';

export type ViewName = 'main' | 'logs' | 'batch';

export function chooseView(search: string): ViewName {
  const view = new URLSearchParams(search).get('view');
  return view === 'logs' || view === 'batch' ? view : 'main';
}

function messageOf(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure !== null && typeof failure === 'object' && 'message' in failure) {
    const m = (failure as { message: unknown }).message;
    if (typeof m === 'string' && m !== '') return m;
  }
  let json: string | undefined;
  try {
    json = JSON.stringify(failure);
  } catch {
    json = undefined;
  }
  return json === undefined || json === '{}' ? '' : json;
}

// A service error that is itself a JSON object with a "message" shows only that message.
export function errorText(failure: unknown): string {
  const message = messageOf(failure);
  const trimmed = message.trim();
  if (trimmed.startsWith('{')) {
    try {
      const obj: unknown = JSON.parse(trimmed);
      if (obj !== null && typeof obj === 'object' && !Array.isArray(obj)) {
        const m = (obj as { message?: unknown }).message;
        if (typeof m === 'string' && m !== '') return m;
      }
    } catch {
      // not JSON: shown as it came
    }
  }
  return message;
}

const timeFormat = () =>
  new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

export function formatLogTime(time: string | undefined): string {
  if (!time) return '--:--:--';
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return '--:--:--';
  return timeFormat().format(d);
}

export function formatLogLine(entry: Partial<CommandLog>): string {
  return `[${formatLogTime(entry.time)}] [${entry.scope || '命令'}] ${entry.line ?? ''}`;
}

export function formatLogLines(entries: Partial<CommandLog>[]): string {
  return entries.map(formatLogLine).join('\n');
}

export const LOG_KEEP = 300;

export function appendLogEntry(entries: CommandLog[], entry: CommandLog): CommandLog[] {
  const next = [...entries, entry];
  return next.length > LOG_KEEP ? next.slice(next.length - LOG_KEEP) : next;
}

export const LANGUAGES: ReadonlyArray<{ label: string; value: string }> = [
  { label: '中英文', value: 'en,ch_sim' },
  { label: '英文', value: 'en' },
  { label: '中文', value: 'ch_sim' },
];
