import type { ModelProgress } from '../../bridge/records';
import { modelFileLine, modelProgressFraction, modelProgressLine } from './model_progress_text';

// The models' fetch or import in the progress modal: a bar, the figures, the file and its source.
export function ModelProgressBar({ progress }: { progress: ModelProgress }) {
  const percent = Math.round(modelProgressFraction(progress) * 1000) / 10;
  return (
    <div class="model-progress" data-testid="model-progress">
      <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div class="bar-fill" style={{ width: `${percent}%` }} />
      </div>
      <div class="model-progress-figures">{modelProgressLine(progress)}</div>
      <div class="model-progress-file" title={modelFileLine(progress)}>
        {modelFileLine(progress)}
      </div>
    </div>
  );
}
