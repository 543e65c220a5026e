import { useEffect, useState } from 'preact/hooks';
import type { PdfProgress } from '../../bridge/records';
import { progressParts } from './progress_text';

// One line of pages and time, redrawn every second while the conversion runs.
export function ProgressLine({ progress, testId }: { progress: PdfProgress | null; testId: string }) {
  const [now, setNow] = useState(() => Date.now());
  const running = progress?.running ?? false;
  useEffect(() => {
    setNow(Date.now());
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running, progress]);
  const parts = progressParts(progress, now);
  if (!parts.length) return null;
  return (
    <div class="progress-line" data-testid={testId}>
      {parts.join(' · ')}
    </div>
  );
}
