// How often the preview may draw while the user types. A drawing that fits the frame is made at
// every frame; one that does not (a long aligned block can take several frames) is followed by as
// long again with the page to itself, so keystrokes are taken in between and typing never waits
// for more than one drawing.

export const FRAME_BUDGET_MS = 8;

export class DrawPacer {
  private cost = 0;
  private lastEnd = Number.NEGATIVE_INFINITY;

  constructor(private readonly now: () => number) {}

  mayDraw(): boolean {
    return this.cost <= FRAME_BUDGET_MS || this.now() - this.lastEnd >= this.cost;
  }

  drew(start: number, end: number): void {
    this.cost = end - start;
    this.lastEnd = end;
  }
}

// The page's clock and frames; tests put their own in.
export const pageFrames = {
  now: (): number => performance.now(),
  request: (f: () => void): void => void requestAnimationFrame(() => f()),
};
