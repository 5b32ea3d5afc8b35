// The compare stage: the original left of a divider, the compressed picture right of it, with
// zoom and pan. Drawing goes through the engine, never through React state.

import { useEffect, useLayoutEffect, useRef, type MutableRefObject, type ReactNode } from "react";
import { browserEnv, ViewerEngine, type ViewerControl, type ViewerEnv } from "./engine";
import type { Preset } from "./geometry";

export interface CompareViewerProps {
  left: string | null;
  right: string | null;
  leftLabel: string;
  rightLabel: string;
  label: string;
  onPreset(preset: Preset): void;
  control: MutableRefObject<ViewerControl | null>;
  resetKey: string;
  env?: ViewerEnv;
  /** A picture is on its way. */
  busy?: boolean;
  /** Drawn over the pictures: the page's loading state and notes. */
  children?: ReactNode;
}

interface GestureLike extends Event {
  scale: number;
  clientX: number;
  clientY: number;
}

export function CompareViewer({ left, right, leftLabel, rightLabel, label, onPreset, control, resetKey, env, busy, children }: CompareViewerProps) {
  const stage = useRef<HTMLDivElement>(null);
  const clip = useRef<HTMLDivElement>(null);
  const unclip = useRef<HTMLDivElement>(null);
  const divider = useRef<HTMLDivElement>(null);
  const engine = useRef<ViewerEngine | null>(null);
  const presetRef = useRef(onPreset);
  presetRef.current = onPreset;
  const split = left !== null && right !== null;
  const base = left ?? right;

  useLayoutEffect(() => {
    const element = stage.current!;
    const made = new ViewerEngine(
      {
        stage: element,
        pictures: () => Array.from(element.querySelectorAll<HTMLImageElement>("img.qm-cmp__pic")),
        clip: () => clip.current,
        unclip: () => unclip.current,
        divider: () => divider.current,
      },
      env ?? browserEnv(),
      (preset) => presetRef.current(preset),
    );
    engine.current = made;
    control.current = made.control();
    const box = element.getBoundingClientRect();
    made.stageResized(box.width, box.height);
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(([entry]) => {
      if (entry) made.stageResized(entry.contentRect.width, entry.contentRect.height);
    });
    observer?.observe(element);

    const wheel = (event: WheelEvent) => made.wheel(event);
    const gestureStart = (event: Event) => {
      event.preventDefault();
      made.gestureStart();
    };
    const gestureChange = (event: Event) => {
      event.preventDefault();
      const gesture = event as GestureLike;
      made.gestureChange(gesture.scale, gesture.clientX, gesture.clientY);
    };
    element.addEventListener("wheel", wheel, { passive: false });
    element.addEventListener("gesturestart", gestureStart);
    element.addEventListener("gesturechange", gestureChange);
    element.addEventListener("gestureend", gestureChange);
    return () => {
      observer?.disconnect();
      element.removeEventListener("wheel", wheel);
      element.removeEventListener("gesturestart", gestureStart);
      element.removeEventListener("gesturechange", gestureChange);
      element.removeEventListener("gestureend", gestureChange);
      made.dispose();
      if (control.current) control.current = null;
      engine.current = null;
    };
  }, [control, env]);

  useLayoutEffect(() => {
    engine.current?.setSplit(split);
  }, [split]);

  const firstKey = useRef(resetKey);
  useEffect(() => {
    if (firstKey.current === resetKey) return;
    firstKey.current = resetKey;
    engine.current?.reset();
  }, [resetKey]);

  const loaded = (event: React.SyntheticEvent<HTMLImageElement>) => {
    const picture = event.currentTarget;
    engine.current?.pictureLoaded(picture.naturalWidth, picture.naturalHeight);
  };
  const redraw = () => engine.current?.draw();

  return (
    <div
      ref={stage}
      className="qm-cmp__stage qm-dots"
      role="group"
      aria-label={label}
      aria-busy={busy ? true : undefined}
      tabIndex={-1}
      onPointerDown={(event) => engine.current?.pointerDown(event.nativeEvent)}
      onPointerMove={(event) => engine.current?.pointerMove(event.nativeEvent)}
      onPointerUp={(event) => engine.current?.pointerUp(event.nativeEvent)}
      onPointerCancel={(event) => engine.current?.pointerUp(event.nativeEvent)}
      onDoubleClick={(event) => engine.current?.doubleClick(event.nativeEvent)}
    >
      {base ? <img className="qm-cmp__pic" src={base} alt="" draggable={false} onLoad={loaded} /> : null}
      {split ? (
        <>
          <div ref={clip} className="qm-cmp__clip">
            <div ref={unclip} className="qm-cmp__unclip">
              <img className="qm-cmp__pic" src={right!} alt="" draggable={false} onLoad={redraw} />
            </div>
          </div>
          <div ref={divider} className="qm-cmp__divider" role="separator" aria-orientation="vertical">
            <div className="qm-cmp__handle" />
          </div>
        </>
      ) : null}
      {left ? <span className="qf-tag qf-tag--ink qm-cmp__tag qm-cmp__tag--left">{leftLabel}</span> : null}
      {right ? <span className="qf-tag qf-tag--ink qm-cmp__tag qm-cmp__tag--right">{rightLabel}</span> : null}
      {children}
    </div>
  );
}
