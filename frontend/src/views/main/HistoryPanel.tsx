// The history of recognitions: search, and per entry copy again, open the image, delete; clear all.

import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import type { HistoryEntry } from '../../bridge/records';
import type { HistoryModel } from './history_model';

const bump = (n: number) => n + 1;

let dayFormat: Intl.DateTimeFormat | null = null;
export function formatHistoryTime(time: string): string {
  const d = new Date(time);
  if (Number.isNaN(d.getTime())) return time;
  dayFormat ??= new Intl.DateTimeFormat('zh-CN', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
  return dayFormat.format(d);
}

function useModel(model: HistoryModel) {
  const [, redraw] = useReducer<number, void>(bump, 0);
  useEffect(() => model.subscribe(redraw as () => void), [model]);
  return model.state;
}

function Row({ entry, copied, model }: { entry: HistoryEntry; copied: boolean; model: HistoryModel }) {
  return (
    <li class="history-item" data-id={entry.id}>
      <div class="history-thumb">
        {entry.thumbnailDataUrl ? <img src={entry.thumbnailDataUrl} alt="识别图片缩略图" /> : <span class="placeholder">无图片</span>}
      </div>
      <div class="history-main">
        <div class="history-meta">
          <span class="history-time">{formatHistoryTime(entry.time)}</span>
          <span class="history-buttons">
            <button type="button" class="btn secondary small" onClick={() => void model.copy(entry)}>
              {copied ? '已复制' : '复制'}
            </button>
            <button type="button" class="btn secondary small" disabled={!entry.imagePath} onClick={() => void model.openImage(entry)}>
              打开图片
            </button>
            <button type="button" class="btn secondary small danger" onClick={() => void model.remove(entry)}>
              删除
            </button>
          </span>
        </div>
        <pre class="history-text" title={entry.text}>
          {entry.text || '（无文本）'}
        </pre>
      </div>
    </li>
  );
}

export function HistoryPanel({ model }: { model: HistoryModel }) {
  const s = useModel(model);
  const [confirming, setConfirming] = useState(false);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    void model.refresh();
    return () => {
      if (searchTimer.current) clearTimeout(searchTimer.current);
    };
  }, [model]);

  // "已复制" shows for a moment, then the button reads "复制" again.
  useEffect(() => {
    if (s.copiedId === null) return;
    const t = setTimeout(() => model.forgetCopied(), 1500);
    return () => clearTimeout(t);
  }, [s.copiedId]);

  const onSearch = (value: string) => {
    if (searchTimer.current) clearTimeout(searchTimer.current);
    // One request per pause in typing, not one per key.
    searchTimer.current = setTimeout(() => void model.search(value), 200);
  };

  const empty = s.loaded && s.entries.length === 0 && !s.error;
  return (
    <section class="panel history-panel" data-testid="history">
      <div class="panel-head">
        <div>
          <h2 class="panel-title">历史记录</h2>
          <p class="panel-sub">{s.shownQuery ? `找到 ${s.entries.length} 条` : `最近 ${s.entries.length} 条`}</p>
        </div>
        {confirming ? (
          <span class="history-confirm">
            <button
              type="button"
              class="btn small danger"
              onClick={() => {
                setConfirming(false);
                void model.clear();
              }}
            >
              确认清空
            </button>
            <button type="button" class="btn secondary small" onClick={() => setConfirming(false)}>
              取消
            </button>
          </span>
        ) : (
          <button type="button" class="btn secondary small" disabled={s.entries.length === 0} onClick={() => setConfirming(true)}>
            清空全部
          </button>
        )}
      </div>
      <input
        type="search"
        class="history-search"
        placeholder="搜索识别文本"
        aria-label="搜索历史记录"
        onInput={(e) => onSearch((e.currentTarget as HTMLInputElement).value)}
      />
      {s.error ? (
        <p class="history-error" role="alert">
          {s.error}
        </p>
      ) : null}
      {empty ? <p class="history-empty">{s.shownQuery ? '没有找到匹配的记录' : '还没有识别记录'}</p> : null}
      <ul class="history-list">
        {s.entries.map((e) => (
          <Row key={e.id} entry={e} copied={s.copiedId === e.id} model={model} />
        ))}
      </ul>
    </section>
  );
}
