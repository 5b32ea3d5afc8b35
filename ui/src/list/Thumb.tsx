// The thumbnail cell: the kind's glyph, with the picture over it once it loads. A row mounted
// while the list scrolls asks for its picture once the list rests.

import { memo, useRef, useState } from "react";
import * as fileIcon from "lucide-react/icons/file";
import * as fileTextIcon from "lucide-react/icons/file-text";
import * as filmIcon from "lucide-react/icons/film";
import * as imageIcon from "lucide-react/icons/image";
import * as audioLinesIcon from "lucide-react/icons/audio-lines";
import type { FileKind } from "../ipc/records";
import { useScrolling } from "./scrolling";

/** Picture addresses that loaded or failed, for the page's whole life. */
export const loadedThumbs = new Set<string>();
export const failedThumbs = new Set<string>();

type IconNode = Array<[string, Record<string, string>]>;
const iconNode = (module: unknown): IconNode => (module as { __iconData: { node: IconNode } }).__iconData.node;
const GLYPHS: Record<FileKind, IconNode> = {
  image: iconNode(imageIcon), video: iconNode(filmIcon), audio: iconNode(audioLinesIcon),
  document: iconNode(fileTextIcon), other: iconNode(fileIcon),
};

/** The icon drawn as lucide draws it, as the text of an SVG picture. */
function iconPicture(node: IconNode): string {
  const parts = node.map(([tag, attrs]) =>
    `<${tag} ${Object.entries(attrs).filter(([name]) => name !== "key").map(([name, value]) => `${name}="${value}"`).join(" ")}/>`);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="2" ` +
    `stroke-linecap="round" stroke-linejoin="round">${parts.join("")}</svg>`;
}

// A row's glyph is one element painted through a mask of its kind's icon: a file list mounts
// rows on every scroll step, and an inline icon is a tree of SVG elements per row.
let glyphStyle: HTMLStyleElement | null = null;
function ensureGlyphStyle(): void {
  if (glyphStyle || typeof document === "undefined") return;
  glyphStyle = document.createElement("style");
  glyphStyle.textContent = Object.entries(GLYPHS).map(([kind, node]) => {
    const url = `url("data:image/svg+xml,${encodeURIComponent(iconPicture(node))}")`;
    return `.qm-row__glyph[data-kind="${kind}"]{-webkit-mask-image:${url};mask-image:${url}}`;
  }).join("\n");
  document.head.append(glyphStyle);
}

export const Glyph = ({ kind }: { kind: FileKind }) => {
  ensureGlyphStyle();
  return <span className="qm-row__glyph" data-kind={kind} aria-hidden="true" />;
};

function ThumbCell({ kind, url, onOpen }: { kind: FileKind; url: string; onOpen?: () => void }) {
  const [state, setState] = useState(() => ({ url, loaded: loadedThumbs.has(url), failed: failedThumbs.has(url), instant: loadedThumbs.has(url) }));
  const current =
    state.url === url ? state : { url, loaded: loadedThumbs.has(url), failed: failedThumbs.has(url), instant: loadedThumbs.has(url) };
  if (current !== state) setState(current);
  const scrolling = useScrolling();
  const asked = useRef("");
  const showPicture = url !== "" && !current.failed && (current.loaded || asked.current === url || !scrolling);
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
