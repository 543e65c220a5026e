// Cost per "log:entry" event of the log window's page, for a flood of 50,000 entries.
//   before: what each event cost when every arrival copied the list and rewrote the pane text with
//           a new time formatter per line;
//   after:  the log book's append, with one draw per animation frame.
// Run: npm run bench. Prints microseconds per event; the ratio is measured in the same run.

import type { CommandLog } from '../src/bridge/records';
import { LogBook, LOG_KEEP } from '../src/state/log_book';

const EVENTS = 50_000;
// Events arriving between two frames during a flood (a pip install easily logs 1000 lines/s).
const EVENTS_PER_FRAME = [1, 20, 100];

function entry(n: number): CommandLog {
  const s = String(n % 60).padStart(2, '0');
  const m = String(Math.floor(n / 60) % 60).padStart(2, '0');
  return { time: `2025-03-04T09:${m}:${s}+08:00`, scope: 'pip', line: `Collecting package-${n} (from pix2text)` };
}
const entries = Array.from({ length: EVENTS }, (_, i) => entry(i));

function oldLine(e: CommandLog): string {
  const f = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  const d = new Date(e.time);
  return `[${Number.isNaN(d.getTime()) ? '--:--:--' : f.format(d)}] [${e.scope || '命令'}] ${e.line}`;
}

function before(count: number): number {
  let list: CommandLog[] = [];
  let chars = 0;
  const t0 = performance.now();
  for (let i = 0; i < count; i++) {
    const next = [...list, entries[i]];
    list = next.length > LOG_KEEP ? next.slice(next.length - LOG_KEEP) : next;
    chars += list.map(oldLine).join('\n').length;
  }
  const t = performance.now() - t0;
  if (chars === 0) throw new Error('nothing drawn');
  return (t * 1000) / count;
}

function after(count: number, perFrame: number): number {
  const book = new LogBook();
  let chars = 0;
  const t0 = performance.now();
  for (let i = 0; i < count; i++) {
    book.append(entries[i]);
    if ((i + 1) % perFrame === 0) chars += book.text().length;
  }
  chars += book.text().length;
  const t = performance.now() - t0;
  if (chars === 0) throw new Error('nothing drawn');
  return (t * 1000) / count;
}

// The old path is slow enough that a sample tells its per-event cost; the first 300 events are
// cheaper (shorter list), so the sample skips none and is conservative.
const oldSample = 2_000;
after(EVENTS, 100); // warm-up
const old = before(oldSample);
console.log(`log flood, ${EVENTS} entries (old path sampled on ${oldSample})`);
console.log(`  before: ${old.toFixed(1)} us/event`);
for (const perFrame of EVENTS_PER_FRAME) {
  const now = after(EVENTS, perFrame);
  console.log(`  after, ${String(perFrame).padStart(3)} events/frame: ${now.toFixed(2)} us/event  (${(old / now).toFixed(0)}x less)`);
}
const appendOnly = after(EVENTS, EVENTS);
console.log(`  after, hidden page (no draw until shown): ${appendOnly.toFixed(3)} us/event  (${(old / appendOnly).toFixed(0)}x less)`);
