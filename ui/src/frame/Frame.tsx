// The application root: regions in document order and view attributes. The entry hands it the
// start-up tasks, run once it is mounted.

import { useDeferredValue, useEffect } from "react";
import { useStore } from "zustand";
import { ArrowLeft, Settings } from "lucide-react";
import { DialogLayer, Toasts } from "../dialogs/Dialogs";
import { inertStore } from "../dialogs/modal";
import { SettingsPage } from "./SettingsPage";
import { SupportNotice, UpdateBanner } from "../update/Notices";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { app, useList, useView } from "../stores/app";
import { dropStore } from "../list/adding";
import { FileList } from "../list/FileList";
import { ComparePage } from "../compare/ComparePage";
import { OptionsPanel } from "../options/OptionsPanel";
import { setThumbUrl } from "../list/Row";
import { TypeFilter } from "../list/TypeFilter";
import { Announcer } from "../run/Announcer";
import { Bar } from "../run/Bar";
import { Header } from "../run/Header";
import { ProgressRule } from "../run/ProgressRule";
import { StatusBar } from "../run/StatusBar";
import { MenuLayer } from "../controls/menu";
import { mac } from "../controls/platform";
import { actions } from "../controls/registry";
import { formatHint, HINTS } from "../controls/shortcuts";

function Corner() {
  const locale = useLocale();
  const view = useView((state) => state.view);
  if (view === "compare") return null;
  const settings = view === "settings";
  const text = translate(locale, settings ? "nav.back" : "nav.settings");
  const hint = formatHint(settings ? HINTS.back : HINTS.settings, mac);
  return (
    <div className="qm-corner">
      <button type="button" className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--bare" aria-label={text} title={`${text}  ${hint}`}
        onClick={() => actions.run(settings ? "settings.close" : "settings.toggle")}>
        {settings ? <ArrowLeft aria-hidden="true" /> : <Settings aria-hidden="true" />}
      </button>
    </div>
  );
}

function EmptyState() {
  const locale = useLocale();
  return (
    <div className="qm-empty qm-dots">
      <h1 className="qm-display">{translate(locale, "empty.title")}</h1>
    </div>
  );
}

export interface FrameProps {
  /** Starts the page's long-lived tasks; returns the function that stops them. */
  start: () => () => void;
}

export function Frame({ start }: FrameProps) {
  const view = useView((state) => state.view);
  // An add on its way shows the list already: the page around it is built while the files are
  // probed, not in the frame in which the first rows land.
  // The list's page is built in a render of its own that gives way to frames and input.
  const empty = useDeferredValue(useList((state) => state.items.length === 0 && state.scanning === null));
  const dragging = useStore(dropStore, (state) => state.dragging);
  const inert = useStore(inertStore, (state) => state.count > 0);
  const covered = view === "settings" || view === "compare";

  useEffect(() => {
    setThumbUrl((item) => app().backend.thumbnailUrl(item));
    return start();
  }, [start]);

  return (
    <div className="qm-app" data-view={view} inert={inert}>
      <Corner />
      <main className="qm-main" inert={covered} aria-hidden={covered ? true : undefined}>
        <Bar />
        <div className="qm-view">
          <div className="qm-view__page">
            {empty ? (
              <EmptyState />
            ) : (
              <div className="qm-compress">
                <Header />
                <TypeFilter />
                <ProgressRule />
                <FileList />
              </div>
            )}
          </div>
        </div>
        {dragging && !covered ? <div className="qm-drop" aria-hidden="true" /> : null}
      </main>
      <OptionsPanel />
      <StatusBar />
      {view === "settings" ? <SettingsPage /> : null}
      {view === "compare" ? <ComparePage /> : null}
      <UpdateBanner />
      <SupportNotice />
      <MenuLayer />
      <Toasts />
      <Announcer />
      <DialogLayer />
    </div>
  );
}
