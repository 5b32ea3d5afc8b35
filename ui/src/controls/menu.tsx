// The in-page popup menu: one open at a time, placed inside the window, keyboard-driven.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface MenuEntry {
  key: string;
  text: string;
  hint?: string;
  run: () => void;
}

export interface MenuRequest {
  label: string;
  entries: MenuEntry[];
  x: number;
  y: number;
  alignRight?: boolean;
  /** Called when the menu closes, however it closes. */
  onClose?: () => void;
}

export const MENU_MARGIN = 8;

export const menuStore = createStore<{ menu: MenuRequest | null }>()(() => ({ menu: null }));

export function openMenu(request: MenuRequest): void {
  const previous = menuStore.getState().menu;
  menuStore.setState({ menu: request });
  previous?.onClose?.();
}

export function closeMenu(): void {
  const previous = menuStore.getState().menu;
  if (!previous) return;
  menuStore.setState({ menu: null });
  previous.onClose?.();
}

/** The menu's top-left corner, moved so that the margin stays free on every side. */
export function placeMenu(
  x: number, y: number, width: number, height: number, alignRight: boolean, viewWidth: number, viewHeight: number,
): { left: number; top: number } {
  const left = alignRight ? x - width : x;
  const top = y;
  const clamp = (value: number, size: number, room: number) =>
    Math.max(MENU_MARGIN, Math.min(value, room - MENU_MARGIN - size));
  return { left: clamp(left, width, viewWidth), top: clamp(top, height, viewHeight) };
}

function Menu({ request }: { request: MenuRequest }) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    const box = ref.current!.getBoundingClientRect();
    setPlace(placeMenu(request.x, request.y, box.width, box.height, request.alignRight === true, window.innerWidth, window.innerHeight));
  }, [request]);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const remembered = before && before !== document.body ? before : null;
    const items = () => Array.from(ref.current?.querySelectorAll<HTMLElement>(".qm-menu__item") ?? []);

    const choose = (entry: MenuEntry) => {
      closeMenu();
      entry.run();
    };
    const onKey = (event: KeyboardEvent) => {
      event.stopImmediatePropagation();
      const list = items();
      const at = list.indexOf(document.activeElement as HTMLElement);
      const focusAt = (index: number) => list[(index + list.length) % list.length]?.focus();
      const inMenu = ref.current?.contains(document.activeElement) ?? false;
      switch (event.key) {
        case "ArrowDown":
          event.preventDefault();
          focusAt(at + 1);
          return;
        case "ArrowUp":
          event.preventDefault();
          focusAt(at < 0 ? -1 : at - 1);
          return;
        case "Home":
          event.preventDefault();
          focusAt(0);
          return;
        case "End":
          event.preventDefault();
          focusAt(-1);
          return;
        case "Escape":
        case "Tab":
          event.preventDefault();
          closeMenu();
          return;
        case "Enter":
        case " ":
          if (!event.metaKey && !event.ctrlKey && !event.altKey) {
            event.preventDefault();
            const entry = request.entries[at];
            if (entry) choose(entry);
            return;
          }
          break;
      }
      if (!inMenu && !event.metaKey && !event.ctrlKey) event.preventDefault();
    };
    const onPointer = (event: PointerEvent) => {
      if (!ref.current?.contains(event.target as Node)) closeMenu();
    };
    const close = () => closeMenu();
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("blur", close);
    window.addEventListener("wheel", close, { passive: true });
    window.addEventListener("resize", close);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("blur", close);
      window.removeEventListener("wheel", close);
      window.removeEventListener("resize", close);
      if (remembered?.isConnected) remembered.focus({ preventScroll: true });
    };
  }, [request]);

  const placed = place !== null;
  useEffect(() => {
    if (placed) ref.current?.querySelector<HTMLElement>(".qm-menu__item")?.focus({ preventScroll: true });
  }, [placed]);

  return (
    <div
      ref={ref}
      className="qm-menu"
      role="menu"
      aria-label={request.label}
      style={place ? { left: place.left, top: place.top } : { left: request.x, top: request.y, visibility: "hidden" }}
      onContextMenu={(event) => event.preventDefault()}
    >
      {request.entries.map((entry) => (
        <button
          key={entry.key}
          type="button"
          role="menuitem"
          className="qm-menu__item"
          data-entry={entry.key}
          tabIndex={-1}
          onClick={() => {
            closeMenu();
            entry.run();
          }}
        >
          <span className="qm-menu__label">{entry.text}</span>
          {entry.hint ? <span className="qm-menu__key">{entry.hint}</span> : null}
        </button>
      ))}
    </div>
  );
}

/** The layer that shows the open menu. */
export function MenuLayer() {
  const menu = useStore(menuStore, (state) => state.menu);
  return <div className="qm-menu-layer">{menu ? <Menu key={menu.entries.map((e) => e.key).join() + menu.x + menu.y} request={menu} /> : null}</div>;
}
