// Test equipment shared by the suites: a frame clock the test turns by hand, and settling.

import type { FrameClock } from '../src/state/frame';
import type { CommandLog, RuntimeStatus } from '../src/bridge/records';
import { formatLogLines } from '../src/state/format';
import { LOG_KEEP } from '../src/state/log_book';
import { initialState } from '../src/state/store';

// A status report of a ready runtime, with what a case changes.
export const status = (over: Partial<RuntimeStatus> = {}): RuntimeStatus => ({
  ...initialState().status,
  appVersion: '0.2.3',
  pythonVersion: '3.12.10',
  runtimeRoot: '/home/u/.local/share/Programs/Python',
  pythonReady: true,
  pipReady: true,
  pix2textReady: true,
  ...over,
});

export const flush = () => new Promise((r) => setTimeout(r, 0));

export class ManualClock implements FrameClock {
  private frames: Array<() => void> = [];
  private shownHandlers: Array<() => void> = [];
  isHidden = false;
  requested = 0;

  requestFrame(draw: () => void) {
    this.requested++;
    this.frames.push(draw);
  }
  hidden() {
    return this.isHidden;
  }
  onShown(shown: () => void) {
    this.shownHandlers.push(shown);
  }

  get waiting(): number {
    return this.frames.length;
  }

  // Runs the frames requested so far, as the browser would before its next paint.
  frame() {
    for (const f of this.frames.splice(0)) f();
  }

  hide() {
    this.isHidden = true;
  }
  show() {
    this.isHidden = false;
    for (const h of this.shownHandlers) h();
  }
}

// The log rule written the plain way: copy, append, cut to the newest 300.
export function naiveAppend(entries: CommandLog[], entry: CommandLog): CommandLog[] {
  const next = [...entries, entry];
  return next.length > LOG_KEEP ? next.slice(next.length - LOG_KEEP) : next;
}

export const naiveText = (entries: CommandLog[]) => formatLogLines(entries);

// Entries a second apart, some without time or scope, as a pip install writes them.
export function entry(n: number): CommandLog {
  const s = n % 60;
  const m = Math.floor(n / 60) % 60;
  const time = n % 97 === 0 ? '' : `2025-03-04T09:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}+08:00`;
  return { time, scope: n % 13 === 0 ? '' : 'pip', line: `line ${n}` };
}
