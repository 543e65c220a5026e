// Where a conversion stands, in words: pages, the time spent, and the time left as an estimate
// from this machine's earlier conversions.

import type { PdfProgress } from '../../bridge/records';

// 45秒, 1分5秒, 1小时0分7秒: larger units left out while zero.
export function duration(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h) return `${h}小时${m}分${s}秒`;
  if (m) return `${m}分${s}秒`;
  return `${s}秒`;
}

export function progressParts(p: PdfProgress | null, now: number): string[] {
  if (!p) return [];
  const parts: string[] = [];
  if (p.pagesKnown && p.pagesTotal > 0) {
    parts.push(p.scope === 'batch' ? `页数 ${p.pagesDone} / ${p.pagesTotal}` : `共 ${p.pagesTotal} 页`);
  }
  if (p.running) {
    parts.push(`已用 ${duration(now - p.startedAt)}`);
    if (p.pagesKnown && p.estimatedEndAt > 0) {
      const left = p.estimatedEndAt - now;
      parts.push(left > 0 ? `预计还需约 ${duration(left)}（估计）` : '预计即将完成（估计）');
    }
  }
  return parts;
}
