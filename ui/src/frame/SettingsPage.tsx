// The settings view: appearance, output, processing and about, laid out from the declared rows
// (settingRows.ts), each row writing one setting.

import { Fragment, useEffect, useState, type ReactNode } from "react";
import { motion } from "motion/react";
import { showOnboarding } from "../dialogs/onboarding";
import { sizeText } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { APP_VERSION } from "../backend/types";
import type { BackupsInfo, EngineInfo } from "../ipc/records";
import { RadioGroup } from "../options/RadioGroup";
import { app, useEngines, useList, useSettings } from "../stores/app";
import { isBusy } from "../stores/list";
import { useNoticeShown } from "../update/Notices";
import { usePageFlows, useSupport, useUpdate } from "../update/page";
import { useReducedMotion } from "../stores/appearance";
import { CHOICE_ROWS, SETTINGS_SECTIONS, type ChoiceRowName, type OwnRowName, type RowState } from "./settingRows";

const ENGINE_ORDER = ["ffmpeg", "pngquant", "gifsicle"];

/** "ffmpeg 5.1 · pngquant missing"; empty before the list is fetched or when it is empty. */
export function enginesLine(list: readonly EngineInfo[] | null, missing: (name: string) => string): string {
  if (!list) return "";
  return ENGINE_ORDER.flatMap((name) => {
    const entry = list.find((engine) => engine.name === name);
    if (!entry) return [];
    return [entry.ok && entry.version ? `${name} ${entry.version}` : missing(name)];
  }).join(" · ");
}

function Row({ name, hint, children, lang }: { name: string; hint?: string; children?: ReactNode; lang?: string }) {
  return (
    <div className="qf-settings__row" lang={lang}>
      <div className="qf-settings__text">
        <span className="qf-settings__name">{name}</span>
        {hint ? <span className="qf-settings__hint">{hint}</span> : null}
      </div>
      <div className="qf-settings__control">{children}</div>
    </div>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="qf-settings__section" aria-label={title}>
      <h2 className="qf-label">{title}</h2>
      {children}
    </section>
  );
}

/** Stored-originals figures: asked when the page opens and whenever the list stops being busy. */
function useBackupFigures(): [BackupsInfo | null, () => void] {
  const busy = useList(isBusy);
  const [figures, setFigures] = useState<BackupsInfo | null>(null);
  const [asked, setAsked] = useState(0);
  useEffect(() => {
    if (busy) return undefined;
    let live = true;
    app().backend.backupsInfo().then(
      (info) => live && setFigures(info),
      () => live && setFigures(null),
    );
    return () => {
      live = false;
    };
  }, [busy, asked]);
  return [figures, () => setAsked((n) => n + 1)];
}

export function SettingsPage() {
  const locale = useLocale();
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const settings = useSettings((state) => state.settings);
  const keepDates = useList((state) => state.recipe?.output.keepDates);
  const busy = useList(isBusy);
  const engines = useEngines((state) => state.list);
  const update = useUpdate((state) => state);
  const supportConfigured = useSupport((state) => state.configured);
  const notice = useNoticeShown();
  const reduced = useReducedMotion();
  const [figures, askAgain] = useBackupFigures();
  const [clearing, setClearing] = useState(false);
  const { choices, settings: controller, actions } = app();
  const flows = usePageFlows();

  const days = settings.backupDays;
  const updateTexts: Array<[string, boolean]> = [
    [text("update.checking"), update.phase === "checking"],
    [text("update.upToDate"), update.phase === "upToDate"],
    [text("update.checkFailed"), update.phase === "checkFailed"],
    [text("update.newVersion", { version: update.version ?? "" }), ["available", "downloading", "downloadFailed", "installed"].includes(update.phase)],
  ];
  const state: RowState = { settings, keepDates, askAgain };

  const ownRows: Record<OwnRowName, () => ReactNode> = {
    originals: () => (
      <Row name={text("settings.originals")} hint={text("settings.originalsHint")}>
        {figures ? (
          <span className="qf-settings__value">
            {days === 1 ? text("settings.originalsValueOne", { size: sizeText(figures.bytes) }) : text("settings.originalsValue", { size: sizeText(figures.bytes), days })}
          </span>
        ) : null}
        <button type="button" className="qf-btn qf-btn--sm" data-control="clear"
          disabled={busy || clearing || figures === null || figures.batches === 0}
          onClick={() => {
            setClearing(true);
            void choices.clearStoredOriginals().finally(() => {
              setClearing(false);
              askAgain();
            });
          }}>{text("settings.clear")}</button>
        <button type="button" className="qf-btn qf-btn--sm" data-control="reveal"
          onClick={() => app().backend.revealBackups().catch(() => actions.showToast(text("toast.revealFailed")))}>{text("settings.reveal")}</button>
      </Row>
    ),
    version: () => (
      <Row name={text("settings.version", { version: APP_VERSION })} hint={text("settings.tagline")}>
        {update.configured && flows ? (
          <>
            <span className="qf-settings__value qm-update-status" role="status">
              {updateTexts.map(([label, on]) => (
                <span key={label} className="qm-update-status__text" data-shown={on ? "" : undefined} aria-hidden={on ? undefined : true}>{label}</span>
              ))}
            </span>
            <button type="button" className="qf-btn qf-btn--sm" data-control="check"
              disabled={update.phase === "checking" || update.phase === "downloading" || update.phase === "installed"}
              onClick={() => void flows.check(true)}>{text("update.check")}</button>
          </>
        ) : null}
      </Row>
    ),
    autoUpdate: () =>
      update.configured ? (
        <Row name={text("update.auto")}>
          <button type="button" className="qf-switch" role="switch" aria-checked={settings.checkUpdates} aria-label={text("update.auto")}
            onClick={() => void controller.setSetting("checkUpdates", !settings.checkUpdates)} />
        </Row>
      ) : null,
    tutorial: () => (
      <Row name={text("settings.tutorial")}>
        <button type="button" className="qf-btn qf-btn--sm" data-control="tutorial" onClick={() => showOnboarding(true)}>{text("settings.watchAgain")}</button>
      </Row>
    ),
    engines: () => (
      <Row name={text("settings.engines")}>
        <span className="qf-settings__value" data-control="engines">{enginesLine(engines, (name) => text("settings.engineMissing", { name }))}</span>
      </Row>
    ),
    support: () =>
      supportConfigured && flows ? (
        <Row name={text("support.row")}>
          <button type="button" className="qf-btn qf-btn--sm" onClick={() => void flows.openSupport()}>{text("support.support")}</button>
        </Row>
      ) : null,
  };

  const choiceRow = (name: ChoiceRowName) => {
    const row = CHOICE_ROWS[name];
    return (
      <Row name={text(row.label)}>
        <RadioGroup label={text(row.label)} name={row.label} checked={row.checked(state)}
          choices={row.choices(text)} onChoose={(value) => row.choose(value, state)} />
      </Row>
    );
  };

  return (
    <motion.div
      className="qm-settingspage"
      data-notice={notice ? "" : undefined}
      role="region"
      aria-label={text("settings.title")}
      initial={reduced ? false : { opacity: 0, filter: "blur(6px)" }}
      animate={{ opacity: 1, filter: "blur(0px)" }}
      transition={{ duration: reduced ? 0 : 0.3 }}
    >
      <h1 className="qm-display qm-settingspage__title">{text("settings.title")}</h1>
      <div className="qf-settings">
        {SETTINGS_SECTIONS.map(({ title, rows }) => (
          <Section key={title} title={text(title)}>
            {rows.map((name) => (
              <Fragment key={name}>{name in CHOICE_ROWS ? choiceRow(name as ChoiceRowName) : ownRows[name as OwnRowName]()}</Fragment>
            ))}
          </Section>
        ))}
      </div>
    </motion.div>
  );
}
