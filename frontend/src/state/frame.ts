// Drawing at most once per animation frame. Events may arrive by the thousand per second (a pip
// install logs every line); each only marks the page dirty, and one draw per frame shows the
// latest state. A hidden page (the log and batch windows spend most of their life hidden) runs no
// frames at all and draws once it is shown again.

export interface FrameClock {
  requestFrame(draw: () => void): void;
  hidden(): boolean;
  // `shown` is called every time the page becomes visible.
  onShown(shown: () => void): void;
}

export function browserClock(win: Window = window): FrameClock {
  const doc = win.document;
  return {
    requestFrame: (draw) => void win.requestAnimationFrame(() => draw()),
    hidden: () => doc.visibilityState === 'hidden',
    onShown: (shown) =>
      doc.addEventListener('visibilitychange', () => {
        if (doc.visibilityState !== 'hidden') shown();
      }),
  };
}

export class DrawScheduler {
  private dirty = false;
  private frameRequested = false;
  private readonly draws: Array<() => void> = [];

  constructor(private readonly clock: FrameClock) {
    clock.onShown(() => {
      if (this.dirty) this.requestFrame();
    });
  }

  // `draw` runs in every frame that follows a request.
  onDraw(draw: () => void): void {
    this.draws.push(draw);
  }

  request(): void {
    this.dirty = true;
    // Asked at every log line of a flood: a frame already asked for draws this change too, without
    // asking the document again whether it is hidden.
    if (!this.frameRequested && !this.clock.hidden()) this.requestFrame();
  }

  private requestFrame(): void {
    if (this.frameRequested) return;
    this.frameRequested = true;
    this.clock.requestFrame(() => {
      this.frameRequested = false;
      if (!this.dirty) return;
      this.dirty = false;
      for (const draw of this.draws) draw();
    });
  }
}

// Draws at once: for code that has no frames to wait for (tests of the state rules).
export const immediateClock: FrameClock = {
  requestFrame: (draw) => draw(),
  hidden: () => false,
  onShown: () => {},
};
