// The history as the main page holds it: the listed entries, the search, and what the buttons do.
// Kept apart from the page store: only the history panel draws it.

import type { HistoryEntry } from '../../bridge/records';
import type { Bridge } from '../../bridge/types';
import { errorText } from '../../state/format';

// The text "复制" puts on the clipboard for an entry. The one place a choice of copy form hooks in:
// until there is one, the text goes out as recognised.
export function historyCopyText(entry: HistoryEntry): string {
  return entry.text;
}

export interface HistoryState {
  entries: HistoryEntry[];
  query: string;
  // The query the entries answer; a newer query's answer replaces them, an older one's is dropped.
  shownQuery: string;
  loaded: boolean;
  error: string;
  copiedId: number | null;
}

type Listener = () => void;

export class HistoryModel {
  private current: HistoryState = { entries: [], query: '', shownQuery: '', loaded: false, error: '', copiedId: null };
  private readonly listeners = new Set<Listener>();
  private requestSeq = 0;

  constructor(private readonly bridge: Bridge) {
    bridge.on('history:added', (entry) => {
      if (!entry) return;
      // A search shows only matches: ask again rather than guess whether the new one is one.
      if (this.current.query !== '') {
        void this.refresh();
        return;
      }
      this.set((s) => ({ entries: [entry, ...s.entries.filter((e) => e.id !== entry.id)] }));
    });
  }

  get state(): HistoryState {
    return this.current;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<HistoryState> | ((s: HistoryState) => Partial<HistoryState>)): void {
    const p = typeof patch === 'function' ? patch(this.current) : patch;
    this.current = { ...this.current, ...p };
    for (const l of [...this.listeners]) l();
  }

  // keepError: asked again after a failed action, whose error must stay in view.
  async refresh(keepError = false): Promise<void> {
    const seq = ++this.requestSeq;
    const query = this.current.query;
    try {
      const entries = (await this.bridge.call('GetHistory', query)) ?? [];
      if (seq !== this.requestSeq) return;
      this.set((s) => ({ entries, shownQuery: query, loaded: true, error: keepError ? s.error : '' }));
    } catch (e) {
      if (seq !== this.requestSeq) return;
      this.set({ loaded: true, error: errorText(e) });
    }
  }

  search(query: string): Promise<void> {
    this.set({ query });
    return this.refresh();
  }

  async copy(entry: HistoryEntry): Promise<void> {
    try {
      await this.bridge.call('CopyHistoryText', historyCopyText(entry));
      this.set({ copiedId: entry.id, error: '' });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  async openImage(entry: HistoryEntry): Promise<void> {
    try {
      await this.bridge.call('OpenHistoryImage', entry.id);
      this.set({ error: '' });
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  async remove(entry: HistoryEntry): Promise<void> {
    try {
      await this.bridge.call('DeleteHistoryEntry', entry.id);
      this.set((s) => ({ entries: s.entries.filter((e) => e.id !== entry.id), error: '' }));
    } catch (e) {
      this.set({ error: errorText(e) });
      void this.refresh(true);
    }
  }

  async clear(): Promise<void> {
    try {
      await this.bridge.call('ClearHistory');
      this.set({ entries: [], error: '' });
    } catch (e) {
      this.set({ error: errorText(e) });
      void this.refresh(true);
    }
  }

  forgetCopied(): void {
    if (this.current.copiedId !== null) this.set({ copiedId: null });
  }
}
