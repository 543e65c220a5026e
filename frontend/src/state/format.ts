// Pure rules shared by the views: which view to draw, the text of a failed call, the log line.

import type { CommandLog } from '../bridge/records';

export type ViewName = 'main' | 'logs' | 'batch';

export function chooseView(search: string): ViewName {
  const view = new URLSearchParams(search).get('view');
  return view === 'logs' || view === 'batch' ? view : 'main';
}

function messageOf(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  // An Error's text is its message; what JSON makes of it (its name, at best) is no text.
  if (failure instanceof Error) return failure.message;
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

// One formatter for the whole page: building one costs about as much as drawing a hundred lines
// with it. Neighbouring entries mostly share their second, so the last answer is kept too.
let timeFormat: Intl.DateTimeFormat | null = null;
let lastTime = '';
let lastText = '';

export function formatLogTime(time: string | undefined): string {
  if (!time) return '--:--:--';
  if (time === lastTime) return lastText;
  const d = new Date(time);
  let text = '--:--:--';
  if (!Number.isNaN(d.getTime())) {
    timeFormat ??= new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    text = timeFormat.format(d);
  }
  lastTime = time;
  lastText = text;
  return text;
}

export function formatLogLine(entry: Partial<CommandLog>): string {
  return `[${formatLogTime(entry.time)}] [${entry.scope || '命令'}] ${entry.line ?? ''}`;
}

export function formatLogLines(entries: Partial<CommandLog>[]): string {
  return entries.map(formatLogLine).join('\n');
}
