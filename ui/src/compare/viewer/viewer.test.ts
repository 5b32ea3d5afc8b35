import { describe, expect, it } from "vitest";
import { ViewerEngine, type ViewerEnv } from "./engine";
import {
  actualScale, clampView, fitScale, fitView, largestScale, percentile, probeDivider, smallestScale, wheelFactor, zoomAround,
} from "./geometry";

describe("viewer arithmetic", () => {
  it("fit never enlarges and centres a small picture", () => {
    const stage = { width: 1000, height: 800 };
    expect(fitScale(stage, { width: 500, height: 400 })).toBe(1);
    expect(fitView(stage, { width: 500, height: 400 })).toEqual({ s: 1, x: 250, y: 200 });
    expect(fitScale(stage, { width: 4000, height: 1000 })).toBe(0.25);
    expect(fitScale(stage, { width: 0, height: 10 })).toBe(1);
  });

  it("device pixel ratio 2: actual 0.5, largest 4", () => {
    expect([actualScale(2), largestScale(2)]).toEqual([0.5, 4]);
    expect([actualScale(0.25), largestScale(0.25)]).toEqual([2, 16]);
    expect(smallestScale({ width: 100, height: 100 }, { width: 10000, height: 10000 }, 1)).toBe(0.01);
  });

  it("clamps the wheel to 25 pixels and counts lines as 16", () => {
    expect(wheelFactor(1000, false)).toBeCloseTo(Math.exp(-0.25), 12);
    expect(wheelFactor(25, false)).toBeCloseTo(Math.exp(-0.25), 12);
    expect(wheelFactor(-1, true)).toBeCloseTo(Math.exp(0.16), 12);
  });

  it("zooms around a point and clamps so no gap shows", () => {
    const view = zoomAround({ s: 1, x: -100, y: -50 }, 2, 300, 200);
    expect(((300 - view.x) / view.s)).toBeCloseTo(400);
    expect(((200 - view.y) / view.s)).toBeCloseTo(250);
    const clamped = clampView({ s: 1, x: 50, y: -5000 }, { width: 500, height: 500 }, { width: 1000, height: 1000 }, 1);
    expect(clamped).toEqual({ s: 1, x: 0, y: -500 });
  });

  it("sweeps the probe divider and takes percentiles", () => {
    expect([probeDivider(0, 5), probeDivider(2, 5), probeDivider(4, 5), probeDivider(0, 1)]).toEqual([0.1, 0.9, 0.1, 0.1]);
    expect(percentile([], 95)).toBe(0);
    expect(percentile([1, 2, 3, 4], 50)).toBe(2);
    expect(percentile([1, 2, 3, 4], 95)).toBe(4);
  });
});

function fakeElement() {
  return {
    dataset: {} as Record<string, string>,
    style: {} as Record<string, string>,
    focus() {},
    setPointerCapture() {},
    contains(node: unknown) {
      return node === this;
    },
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 800, height: 600 }),
  };
}

function makeEngine(split = true, picture = true) {
  const stage = fakeElement();
  const divider = fakeElement();
  const pictures = [fakeElement(), fakeElement()];
  const presets: unknown[] = [];
  const frames: Array<(time: number) => void> = [];
  const env: ViewerEnv = { dpr: () => 1, requestFrame: (cb) => frames.push(cb), cancelFrame: () => {}, now: () => 0 };
  const engine = new ViewerEngine(
    {
      stage: stage as never,
      pictures: () => pictures as never,
      clip: () => null,
      unclip: () => null,
      divider: () => (split ? (divider as never) : null),
    },
    env,
    (preset) => presets.push(preset),
  );
  engine.setSplit(split);
  engine.stageResized(800, 600);
  if (picture) engine.pictureLoaded(4000, 3000);
  const flush = () => frames.splice(0).forEach((cb) => cb(0));
  const pointer = (type: "down" | "move" | "up", x: number, target: unknown = stage) => {
    const event = { button: 0, pointerId: 1, clientX: x, clientY: 300, target } as never;
    if (type === "down") engine.pointerDown(event);
    else if (type === "move") engine.pointerMove(event);
    else engine.pointerUp(event);
  };
  return { engine, stage, divider, pictures, presets, flush, pointer };
}

describe("viewer engine", () => {
  it("stays at Fit until the picture has loaded, then fits", () => {
    const { engine, presets } = makeEngine(true, false);
    expect(engine.preset).toBe("fit");
    expect(presets).toEqual([]);
    engine.pictureLoaded(4000, 3000);
    expect([engine.preset, engine.view.s]).toEqual(["fit", 0.2]);
    expect(presets).toEqual([]);
  });

  it("keeps the user's zoom and pan when a picture of the same size reloads", () => {
    const { engine, presets } = makeEngine();
    expect(engine.view.s).toBe(0.2);
    engine.actual(100, 100);
    const zoomed = { ...engine.view };
    expect(presets.at(-1)).toBe("actual");
    engine.pictureLoaded(4000, 3000);
    expect(engine.view).toEqual(zoomed);
    engine.pictureLoaded(2000, 1500);
    expect(engine.preset).toBe("fit");
  });

  it("drags the divider when the drag starts on it, even zoomed in", () => {
    const { engine, divider, pointer, stage } = makeEngine();
    engine.actual();
    const view = { ...engine.view };
    pointer("down", 400, divider);
    expect(stage.dataset.drag).toBe("divider");
    pointer("move", 200);
    expect(engine.divider).toBe(0.25);
    expect(engine.view).toEqual(view);
    pointer("up", 200);
    pointer("down", 400);
    pointer("move", 300);
    expect(engine.view.x).toBe(view.x - 100);
  });

  it("without a second picture a drag of an unpannable picture does nothing", () => {
    const { engine, pointer, stage } = makeEngine(false);
    pointer("down", 100);
    expect(stage.dataset.drag).toBeUndefined();
    expect(engine.divider).toBe(0.5);
  });

  it("redraws once per frame with sizes, offsets and flags", () => {
    const { engine, pictures, stage, flush } = makeEngine();
    engine.actual();
    engine.step(1, true);
    flush();
    expect(pictures[0]!.style.width).toBe("4000px");
    expect(stage.dataset.pannable).toBe("");
    expect(stage.dataset.pixelated).toBeUndefined();
    expect(engine.divider).toBeCloseTo(0.6);
    engine.reset();
    expect([engine.divider, engine.preset, engine.picture]).toEqual([0.5, "fit", null]);
  });
});
