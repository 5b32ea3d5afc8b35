// The bar's run controls: clear, add (with its menu in desktop mode), options, stop or start.

import { useRef, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { Plus, SlidersHorizontal, Trash2 } from "lucide-react";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { useView, app } from "../stores/app";
import { figuresStore } from "./figures";
import { useStore } from "zustand";
import { actions } from "../controls/registry";
import { openMenu } from "../controls/menu";
import { formatHint, HINTS } from "../controls/shortcuts";
import { mac } from "../controls/platform";

const hint = (name: keyof typeof HINTS) => formatHint(HINTS[name], mac);

export function Bar() {
  const locale = useLocale();
  const t = (key: string) => translate(locale, key);
  const { hasItems, busy, startable } = useStore(
    figuresStore,
    useShallow((state) => {
      const figures = state;
      return { hasItems: state.count > 0, busy: figures.busy, startable: figures.startable > 0 };
    }),
  );
  const optionsOpen = useView((state) => state.optionsOpen);
  const addRef = useRef<HTMLButtonElement>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const desktop = app().shell !== null;

  const openAddMenu = () => {
    const box = addRef.current!.getBoundingClientRect();
    setMenuOpen(true);
    openMenu({
      label: t("add.label"),
      x: box.right,
      y: box.bottom + 4,
      alignRight: true,
      onClose: () => setMenuOpen(false),
      entries: [
        { key: "files", text: t("add.files"), hint: hint("add"), run: () => actions.run("files.add") },
        { key: "folder", text: t("add.folder"), hint: hint("addFolder"), run: () => actions.run("files.addFolder") },
      ],
    });
  };

  return (
    <div className="qm-bar">
      <div className="qm-bar__controls">
        {hasItems && !busy ? (
          <button type="button" className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--quiet" data-control="clear" aria-label={t("bar.clear")}
            title={`${t("bar.clear")}  ${hint("clear")}`} onClick={() => actions.run("list.clear")}>
            <Trash2 aria-hidden="true" />
          </button>
        ) : null}
        <button
          ref={addRef}
          type="button"
          className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--quiet"
          data-control="add"
          aria-label={t("bar.add")}
          title={`${t("bar.add")}  ${hint("add")}`}
          aria-haspopup={desktop ? "menu" : undefined}
          aria-expanded={desktop ? menuOpen : undefined}
          onClick={() => (desktop ? openAddMenu() : actions.run("files.add"))}
        >
          <Plus aria-hidden="true" />
        </button>
        {hasItems ? (
          <button type="button" className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--quiet" data-control="options" aria-label={t("bar.options")}
            title={`${t("bar.options")}  ${hint("options")}`} aria-pressed={optionsOpen} aria-controls="qm-options"
            onClick={() => actions.run("options.toggle")}>
            <SlidersHorizontal aria-hidden="true" />
          </button>
        ) : null}
        {busy ? (
          <button type="button" className="qf-btn qf-btn--sm" data-control="stop" title={`${t("bar.stop")}  ${hint("stop")}`}
            onClick={() => actions.run("queue.stop")}>
            {t("bar.stop")}
          </button>
        ) : (
          <button type="button" className="qf-btn qf-btn--sm qf-btn--solid" data-control="start" title={`${t("bar.start")}  ${hint("start")}`}
            disabled={!startable} onClick={() => actions.run("queue.start")}>
            {t("bar.start")}
          </button>
        )}
      </div>
    </div>
  );
}
