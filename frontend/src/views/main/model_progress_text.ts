// The models' fetch or import in words: which file of how many, megabytes, speed, time left; the
// file and where it comes from on a second line.

import type { ModelProgress } from '../../bridge/records';

const MIB = 1048576;

const count = (n: number) => (Number.isFinite(n) && n > 0 ? n : 0);

export function megabytes(bytes: number): string {
  return (count(bytes) / MIB).toFixed(1);
}

// 45s, 1m5s, 1h0m7s, as the command log writes times; '' when unknown (negative).
export function timeLeft(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h) return `${h}h${m}m${s}s`;
  if (m) return `${m}m${s}s`;
  return `${s}s`;
}

// "第 2/5 个文件 · 12.3/80.0 MB · 1.5 MB/s · 剩余 45s". An import leads with what it is and leaves
// out a speed of 0; a fetch always has its speed (0 there says it is stalled).
export function modelProgressLine(p: ModelProgress): string {
  const parts: string[] = [];
  const importing = p.phase === 'import';
  if (importing) parts.push('正在导入模型包');
  if (count(p.files) > 0) parts.push(`第 ${count(p.file)}/${count(p.files)} 个文件`);
  parts.push(count(p.totalBytes) > 0 ? `${megabytes(p.doneBytes)}/${megabytes(p.totalBytes)} MB` : `${megabytes(p.doneBytes)} MB`);
  if (!importing || count(p.bytesPerSecond) > 0) parts.push(`${megabytes(p.bytesPerSecond)} MB/s`);
  const left = timeLeft(p.secondsLeft);
  if (left) parts.push(`剩余 ${left}`);
  return parts.join(' · ');
}

// The file, and the host it comes from when there is one.
export function modelFileLine(p: ModelProgress): string {
  return p.source ? `${p.name} · 来源 ${p.source}` : p.name;
}

// How much of the bar is filled, 0 to 1: the bytes of the figures shown, or the files done while
// the size is unknown.
export function modelProgressFraction(p: ModelProgress): number {
  const total = count(p.totalBytes);
  if (total > 0) return Math.min(1, count(p.doneBytes) / total);
  const files = count(p.files);
  return files > 0 ? Math.min(1, Math.max(0, count(p.file) - 1) / files) : 0;
}
