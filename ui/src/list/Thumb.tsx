// The thumbnail cell: the kind's glyph, with the picture over it once it loads. A row mounted
// while the list scrolls, or while a big add lands, asks for its picture once that is over.

import { memo, useRef, useState } from "react";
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

function ThumbCell({ kind, url, onOpen }: { kind: FileKind; url: string; onOpen?: (() => void) | undefined }) {
  const [state, setState] = useState(() => ({ url, loaded: loadedThumbs.has(url), failed: failedThumbs.has(url), instant: loadedThumbs.has(url) }));
  const current =
    state.url === url ? state : { url, loaded: loadedThumbs.has(url), failed: failedThumbs.has(url), instant: loadedThumbs.has(url) };
  if (current !== state) setState(current);
  const scrolling = useScrolling();
  const landing = useLanding();
  const asked = useRef("");
  const showPicture = url !== "" && !current.failed && (current.loaded || asked.current === url || (!scrolling && !landing));
  if (showPicture) asked.current = url;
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
