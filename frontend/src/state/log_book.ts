// The page's copy of the command log. The list from GetLogs is taken whole (the service keeps up
// to 800); every arriving entry is appended and the list cut to its newest LOG_KEEP. An arrival
// costs the same whatever the length: nothing is copied or formatted then. Lines are formatted
// when drawn, once each.

import type { CommandLog } from '../bridge/records';
import { formatLogLine } from './format';

export const LOG_KEEP = 300;

export class LogBook {
  // Live entries are entries[start..]; the dead head is dropped once it is as long as the kept
  // list, so each arrival pays for one copied slot at most.
  private entries: CommandLog[] = [];
  private lines: Array<string | undefined> = [];
  private start = 0;
  private textCache: string | null = '';
  // Counts changes, so a view can tell whether what it drew is still current.
  version = 0;
  // Entries appended since the page started (a whole list taken in counts as appended).
  appended = 0;

  get size(): number {
    return this.entries.length - this.start;
  }

  replace(list: readonly CommandLog[]): void {
    this.entries = list.slice();
    this.lines = new Array<string | undefined>(list.length);
    this.start = 0;
    this.textCache = null;
    this.version++;
    this.appended += list.length;
  }

  append(entry: CommandLog): void {
    this.appended++;
    this.entries.push(entry);
    this.lines.push(undefined);
    if (this.size > LOG_KEEP) this.start = this.entries.length - LOG_KEEP;
    if (this.start >= LOG_KEEP) {
      this.entries = this.entries.slice(this.start);
      this.lines = this.lines.slice(this.start);
      this.start = 0;
    }
    this.textCache = null;
    this.version++;
  }

  // The entries, oldest first (a copy).
  list(): CommandLog[] {
    return this.entries.slice(this.start);
  }

  private line(i: number): string {
    let text = this.lines[i];
    if (text === undefined) {
      text = formatLogLine(this.entries[i]);
      this.lines[i] = text;
    }
    return text;
  }

  // Like text(count), but only entries appended after `appended` was `mark`; '' when none.
  textSince(mark: number, count: number): string {
    const fresh = Math.min(this.appended - mark, this.size, count);
    return fresh > 0 ? this.text(fresh) : '';
  }

  // The newest `count` entries (all when omitted) in the log line format, joined by line feeds.
  text(count?: number): string {
    const all = count === undefined || count >= this.size;
    if (all && this.textCache !== null) return this.textCache;
    const from = all ? this.start : this.entries.length - Math.max(0, count);
    const parts: string[] = [];
    for (let i = from; i < this.entries.length; i++) parts.push(this.line(i));
    const text = parts.join('\n');
    if (all) this.textCache = text;
    return text;
  }
}
