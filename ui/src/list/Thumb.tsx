// The thumbnail cell: the kind's glyph, with the picture over it once it loads. A row mounted
// while the list scrolls, or while a big add lands, asks for its picture once that is over.

import { memo, useEffect, useRef, useState } from "react";
import { File, FileText, Film, Image, AudioLines } from "lucide-react";
import type { FileKind } from "../ipc/records";
import { useScrolling } from "./scrolling";
import { useLanding } from "../stores/appearance";

/** Picture addresses that loaded or failed, for the page's whole life. */
export const loadedThumbs = new Set<string>();
export const failedThumbs = new Set<string>();

const GLYPHS = { image: Image, video: Film, audio: AudioLines, document: FileText, other: File } as const;

// Drawn again only when the kind changes: a row that scrolls in shows another file in the same
// elements, mostly of the same kind.
export const Glyph = memo(function Glyph({ kind }: { kind: FileKind }) {
  const Icon = GLYPHS[kind];
  return <Icon className="qm-row__glyph" aria-hidden="true" />;
});

/**
 * Pictures held while a big add landed are asked this many a frame once it is over: all at once
 * (a screenful) they made the longest task of the add.
 */
export const HELD_PICTURES_PER_FRAME = 4;
const turns: Array<() => void> = [];
let pumping = false;

function grantTurns(): void {
  for (const grant of turns.splice(0, HELD_PICTURES_PER_FRAME)) grant();
  if (turns.length > 0) requestAnimationFrame(grantTurns);
  else pumping = false;
}

/** Calls `grant` in a coming frame, a few callers a frame in their order; returns the cancel function. */
export function waitPictureTurn(grant: () => void): () => void {
  if (typeof requestAnimationFrame !== "function") {
    grant();
    return () => undefined;
  }
  turns.push(grant);
  if (!pumping) {
    pumping = true;
    requestAnimationFrame(grantTurns);
  }
  return () => {
    const index = turns.indexOf(grant);
    if (index >= 0) turns.splice(index, 1);
  };
}

function ThumbCell({ kind, url, onOpen }: { kind: FileKind; url: string; onOpen?: (() => void) | undefined }) {
  const [state, setState] = useState(() => ({ url, loaded: loadedThumbs.has(url), failed: failedThumbs.has(url), instant: loadedThumbs.has(url) }));
  const current =
    state.url === url ? state : { url, loaded: loadedThumbs.has(url), failed: failedThumbs.has(url), instant: loadedThumbs.has(url) };
  if (current !== state) setState(current);
  const scrolling = useScrolling();
  const landing = useLanding();
  const asked = useRef("");
  // A picture held by a landing waits for its turn after it.
  const held = useRef(false);
  const [turn, setTurn] = useState("");
  const wanted = url !== "" && !current.failed && !current.loaded && asked.current !== url;
  if (landing && wanted) held.current = true;
  const waiting = held.current && wanted && !landing && turn !== url;
  useEffect(() => (waiting ? waitPictureTurn(() => setTurn(url)) : undefined), [waiting, url]);
  const showPicture =
    url !== "" && !current.failed && (current.loaded || asked.current === url || (!scrolling && !landing && (!held.current || turn === url)));
  if (showPicture) {
    asked.current = url;
    held.current = false;
  }
  return (
    <div
      className="qm-row__thumb"
      data-image={current.loaded ? "" : undefined}
      data-instant={current.instant ? "" : undefined}
      onDoubleClick={onOpen}
    >
      <Glyph kind={kind} />
      {showPicture ? (
        <img
          src={url}
          alt=""
          loading="lazy"
          decoding="async"
          draggable={false}
          onLoad={() => {
            loadedThumbs.add(url);
            setState((s) => (s.url === url ? { ...s, loaded: true } : s));
          }}
          onError={() => {
            failedThumbs.add(url);
            setState((s) => (s.url === url ? { ...s, failed: true, loaded: false } : s));
          }}
        />
      ) : null}
    </div>
  );
}

export const Thumb = memo(ThumbCell);
