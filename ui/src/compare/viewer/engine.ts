// The viewer's state and input, kept outside React: every change ends in one redraw per
// animation frame, written straight into the elements' styles.

import {
  actualScale, clampView, DIVIDER_BIG_STEP, DIVIDER_STEP, fitView, isPannable, isPixelated, percentile,
  presetOf, probeDivider, round2, snap, wheelFactor, zoomAround, type Preset, type Size, type View,
} from "./geometry";

export interface ViewerElements {
  stage: HTMLElement;
  pictures: () => HTMLImageElement[];
  clip: () => HTMLElement | null;
  unclip: () => HTMLElement | null;
  divider: () => HTMLElement | null;
}

export interface ViewerEnv {
  dpr(): number;
  requestFrame(callback: (time: number) => void): number;
  cancelFrame(handle: number): void;
  now(): number;
}

export const browserEnv = (): ViewerEnv => ({
  dpr: () => window.devicePixelRatio || 1,
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (handle) => cancelAnimationFrame(handle),
  now: () => performance.now(),
});

export interface RunFigures {
  frames: number;
  medianGapMs: number;
  p95GapMs: number;
  maxGapMs: number;
  medianStepMs: number;
  maxStepMs: number;
}

export interface ProbeReport {
  divider: RunFigures;
  pan: (RunFigures & { zoomPercent: number }) | null;
  picture: Size | null;
}

export interface ViewerControl {
  fit(): void;
  actual(): void;
  step(direction: -1 | 1, big: boolean): void;
  hold(on: boolean): void;
  probe(frames?: number): Promise<ProbeReport>;
}

type Drag = { mode: "pan" | "divider"; pointerId: number; startX: number; startY: number; view: View };

const WHEEL_LINE = 1;

export class ViewerEngine {
  view: View = { s: 1, x: 0, y: 0 };
  divider = 0.5;
  stage: Size = { width: 0, height: 0 };
  picture: Size | null = null;
  preset: Preset = "fit";
  split = false;
  private drag: Drag | null = null;
  private gestureScale = 1;
  private frame: number | null = null;
  private drawnScale: number | null = null;
  private disposed = false;

  constructor(
    private readonly elements: ViewerElements,
    private readonly env: ViewerEnv,
    private readonly onPreset: (preset: Preset) => void,
  ) {}

  // State changes.

  setView(next: View): void {
    this.view = clampView(next, this.stage, this.picture, this.env.dpr());
    // Without a picture there is nothing to measure: the preset stays (Fit at the start).
    const preset = this.picture ? presetOf(this.view.s, this.stage, this.picture, this.env.dpr()) : this.preset;
    if (preset !== this.preset) {
      this.preset = preset;
      this.onPreset(preset);
    }
    this.schedule();
  }

  zoomTo(s: number, px: number, py: number): void {
    this.setView(zoomAround(this.view, s, px, py));
  }

  fit(): void {
    if (this.picture) this.setView(fitView(this.stage, this.picture));
    else this.setView({ s: 1, x: 0, y: 0 });
  }

  actual(px = this.stage.width / 2, py = this.stage.height / 2): void {
    this.zoomTo(actualScale(this.env.dpr()), px, py);
  }

  step(direction: -1 | 1, big: boolean): void {
    this.setDivider(this.divider + direction * (big ? DIVIDER_BIG_STEP : DIVIDER_STEP));
  }

  setDivider(fraction: number): void {
    this.divider = Math.min(1, Math.max(0, fraction));
    this.schedule();
  }

  hold(on: boolean): void {
    if (on) this.elements.stage.dataset.hold = "";
    else delete this.elements.stage.dataset.hold;
  }

  setSplit(split: boolean): void {
    this.split = split;
    if (split) this.elements.stage.dataset.split = "";
    else delete this.elements.stage.dataset.split;
    this.drawnScale = null;
    this.schedule();
  }

  /** The base picture loaded: a new size, or any picture while fitting, is fitted. */
  pictureLoaded(width: number, height: number): void {
    if (width <= 0 || height <= 0) return;
    const same = this.picture?.width === width && this.picture?.height === height;
    this.picture = { width, height };
    this.drawnScale = null;
    if (!same || this.preset === "fit") this.fit();
    else this.setView(this.view);
  }

  stageResized(width: number, height: number): void {
    if (width === this.stage.width && height === this.stage.height) return;
    this.stage = { width, height };
    if (this.preset === "fit") this.fit();
    else this.setView(this.view);
  }

  /** A new item: forget the picture, centre the divider, back to fit. */
  reset(): void {
    this.picture = null;
    this.divider = 0.5;
    this.view = { s: 1, x: 0, y: 0 };
    this.drawnScale = null;
    this.preset = "fit";
    this.onPreset("fit");
    this.schedule();
  }

  // Input.

  private point(event: { clientX: number; clientY: number }): { x: number; y: number } {
    const box = this.elements.stage.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  }

  private onDivider(target: EventTarget | null): boolean {
    const divider = this.elements.divider();
    return divider !== null && target !== null && divider.contains(target as Node);
  }

  wheel(event: WheelEvent): void {
    event.preventDefault();
    const lines = event.deltaMode === WHEEL_LINE;
    if (event.ctrlKey) {
      const at = this.point(event);
      this.zoomTo(this.view.s * wheelFactor(event.deltaY, lines), at.x, at.y);
    } else if (isPannable(this.view, this.stage, this.picture)) {
      const unit = lines ? 16 : 1;
      this.setView({ ...this.view, x: this.view.x - event.deltaX * unit, y: this.view.y - event.deltaY * unit });
    }
  }

  gestureStart(): void {
    this.gestureScale = this.view.s;
  }

  gestureChange(scale: number, clientX: number, clientY: number): void {
    const at = this.point({ clientX, clientY });
    this.zoomTo(this.gestureScale * scale, at.x, at.y);
  }

  pointerDown(event: PointerEvent): void {
    if (event.button !== 0) return;
    const pannable = this.picture !== null && isPannable(this.view, this.stage, this.picture);
    let mode: Drag["mode"] | null = null;
    if (pannable && !this.onDivider(event.target)) mode = "pan";
    else if (this.split) mode = "divider";
    if (!mode) return;
    this.drag = { mode, pointerId: event.pointerId, startX: event.clientX, startY: event.clientY, view: { ...this.view } };
    if (mode === "divider") this.followPointer(event);
    this.elements.stage.dataset.drag = mode;
    this.elements.stage.focus({ preventScroll: true });
    this.elements.stage.setPointerCapture?.(event.pointerId);
  }

  pointerMove(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag || drag.pointerId !== event.pointerId) return;
    if (drag.mode === "divider") this.followPointer(event);
    else this.setView({ ...drag.view, x: drag.view.x + event.clientX - drag.startX, y: drag.view.y + event.clientY - drag.startY });
  }

  pointerUp(event: PointerEvent): void {
    if (!this.drag || this.drag.pointerId !== event.pointerId) return;
    this.drag = null;
    delete this.elements.stage.dataset.drag;
  }

  doubleClick(event: MouseEvent): void {
    if (this.onDivider(event.target)) return;
    if (this.preset === "fit") {
      const at = this.point(event);
      this.actual(at.x, at.y);
    } else this.fit();
  }

  private followPointer(event: { clientX: number; clientY: number }): void {
    this.setDivider(this.point(event).x / Math.max(1, this.stage.width));
  }

  // Drawing.

  private schedule(): void {
    if (this.frame !== null || this.disposed) return;
    this.frame = this.env.requestFrame(() => {
      this.frame = null;
      this.draw();
    });
  }

  draw(): void {
    const dpr = this.env.dpr();
    const x = snap(this.view.x, dpr);
    const y = snap(this.view.y, dpr);
    const { s } = this.view;
    const stage = this.elements.stage;
    for (const picture of this.elements.pictures()) {
      if (this.picture && this.drawnScale !== s) {
        picture.style.width = `${this.picture.width * s}px`;
        picture.style.height = `${this.picture.height * s}px`;
      }
      picture.style.transform = `translate(${x}px, ${y}px)`;
    }
    if (this.picture) this.drawnScale = s;
    if (isPixelated(s, dpr)) stage.dataset.pixelated = "";
    else delete stage.dataset.pixelated;
    if (isPannable(this.view, this.stage, this.picture)) stage.dataset.pannable = "";
    else delete stage.dataset.pannable;
    const p = snap(this.divider * this.stage.width, dpr);
    const clip = this.elements.clip();
    const unclip = this.elements.unclip();
    const divider = this.elements.divider();
    if (clip) clip.style.transform = `translateX(${p}px)`;
    if (unclip) unclip.style.transform = `translateX(${-p}px)`;
    if (divider) divider.style.transform = `translateX(${p}px)`;
  }

  dispose(): void {
    this.disposed = true;
    if (this.frame !== null) this.env.cancelFrame(this.frame);
    this.frame = null;
  }

  // Probe: divider and pan animation timed frame by frame, then everything put back.

  async probe(frames = 120): Promise<ProbeReport> {
    const n = Math.max(1, Math.floor(frames));
    const saved = { view: { ...this.view }, divider: this.divider, preset: this.preset };
    const run = async (stepAt: (i: number) => void): Promise<RunFigures> => {
      const gaps: number[] = [];
      const steps: number[] = [];
      let last: number | null = null;
      for (let i = 0; i < n; i += 1) {
        const time = await new Promise<number>((resolve) => this.env.requestFrame(resolve));
        if (last !== null) gaps.push(time - last);
        last = time;
        const started = this.env.now();
        stepAt(i);
        this.draw();
        steps.push(this.env.now() - started);
      }
      return figures(n, gaps, steps);
    };
    const divider = await run((i) => {
      this.divider = probeDivider(i, n);
    });
    let pan: ProbeReport["pan"] = null;
    if (this.picture) {
      const picture = this.picture;
      const dpr = this.env.dpr();
      const s = actualScale(dpr);
      const over = { x: Math.max(0, picture.width * s - this.stage.width), y: Math.max(0, picture.height * s - this.stage.height) };
      const centred = { x: (this.stage.width - picture.width * s) / 2, y: (this.stage.height - picture.height * s) / 2 };
      const figuresOfPan = await run((i) => {
        const q = n > 1 ? i / (n - 1) : 1;
        this.view = { s, x: centred.x + over.x * (0.5 - q) * 0.9, y: centred.y + over.y * (q - 0.5) * 0.9 };
      });
      pan = { ...figuresOfPan, zoomPercent: Math.round(s * dpr * 100) };
    }
    this.divider = saved.divider;
    this.view = saved.view;
    this.drawnScale = null;
    this.draw();
    return { divider, pan, picture: this.picture ? { ...this.picture } : null };
  }

  control(): ViewerControl {
    return {
      fit: () => this.fit(),
      actual: () => this.actual(),
      step: (direction, big) => this.step(direction, big),
      hold: (on) => this.hold(on),
      probe: (frames) => this.probe(frames),
    };
  }
}

function figures(frames: number, gaps: number[], steps: number[]): RunFigures {
  const g = [...gaps].sort((a, b) => a - b);
  const t = [...steps].sort((a, b) => a - b);
  return {
    frames,
    medianGapMs: round2(percentile(g, 50)),
    p95GapMs: round2(percentile(g, 95)),
    maxGapMs: round2(g.length ? g[g.length - 1]! : 0),
    medianStepMs: round2(percentile(t, 50)),
    maxStepMs: round2(t.length ? t[t.length - 1]! : 0),
  };
}

