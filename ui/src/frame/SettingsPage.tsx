// The settings view: appearance, output, processing and about, each row writing one setting.

import { useEffect, useState, type ReactNode } from "react";
import { motion } from "motion/react";
import { showOnboarding } from "../dialogs/onboarding";
import { sizeText } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { APP_VERSION } from "../backend/types";
import type { BackupsInfo, EngineInfo } from "../ipc/records";
import { RadioGroup, type Choice } from "../options/RadioGroup";
import { app, useEngines, useList, useSettings } from "../stores/app";
import { isBusy } from "../stores/list";
import { useNoticeShown } from "../update/Notices";
import { usePageFlows, useSupport, useUpdate } from "../update/page";
import { useReducedMotion } from "../stores/appearance";
import { BACKUP_DAYS, PARALLEL_CHOICES, type BackupDays, type ParallelSetting } from "../settings/model";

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

  const choice = <T,>(value: T, label: string, lang?: string): Choice<T> => ({ value, label, ...(lang ? { lang } : {}) });
  const days = settings.backupDays;
  const updateTexts: Array<[string, boolean]> = [
    [text("update.checking"), update.phase === "checking"],
    [text("update.upToDate"), update.phase === "upToDate"],
    [text("update.checkFailed"), update.phase === "checkFailed"],
    [text("update.newVersion", { version: update.version ?? "" }), ["available", "downloading", "downloadFailed", "installed"].includes(update.phase)],
  ];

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
        <Section title={text("settings.appearance")}>
          <Row name={text("settings.theme")}>
            <RadioGroup label={text("settings.theme")} name="settings.theme" checked={settings.theme}
              choices={[choice("system" as const, text("settings.auto")), choice("light" as const, text("settings.light")), choice("dark" as const, text("settings.dark"))]}
              onChoose={(value) => void controller.setSetting("theme", value)} />
          </Row>
          <Row name={text("settings.language")}>
            <RadioGroup label={text("settings.language")} name="settings.language" checked={app().locale.shownChoice(settings.locale) as typeof settings.locale}
              choices={[choice("system" as const, text("settings.auto")), choice("en" as const, text("settings.english"), "en"), choice("zh-Hans" as const, text("settings.chinese"), "zh-Hans")]}
              onChoose={(value) => void choices.chooseLocale(value)} />
          </Row>
          <Row name={text("settings.motion")}>
            <RadioGroup label={text("settings.motion")} name="settings.motion" checked={settings.reducedMotion}
              choices={[choice("system" as const, text("settings.auto")), choice("off" as const, text("settings.on")), choice("on" as const, text("settings.off"))]}
              onChoose={(value) => void controller.setSetting("reducedMotion", value)} />
          </Row>
        </Section>

        <Section title={text("settings.output")}>
          <Row name={text("settings.keepDates")}>
            <RadioGroup label={text("settings.keepDates")} name="settings.keepDates"
              checked={keepDates === undefined ? undefined : keepDates ? "on" : "off"}
              choices={[choice("on" as const, text("settings.on")), choice("off" as const, text("settings.off"))]}
              onChoose={(value) => void actions.applyRecipe({ output: { keepDates: value === "on" } })} />
          </Row>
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
          <Row name={text("settings.keepFor")}>
            <RadioGroup label={text("settings.keepFor")} name="settings.keepFor" checked={days}
              choices={BACKUP_DAYS.map((n: BackupDays) => choice(n, n === 1 ? text("settings.dayOne") : text("settings.days", { n })))}
              onChoose={(value) => void choices.chooseBackupDays(value).then(askAgain)} />
          </Row>
        </Section>

        <Section title={text("settings.processing")}>
          <Row name={text("settings.parallel")}>
            <RadioGroup label={text("settings.parallel")} name="settings.parallel" checked={settings.parallel}
              choices={PARALLEL_CHOICES.map((value: ParallelSetting) => choice(value, value === "auto" ? text("settings.auto") : String(value)))}
              onChoose={(value) => void controller.setSetting("parallel", value)} />
          </Row>
          <Row name={text("settings.finished")}>
            <RadioGroup label={text("settings.finished")} name="settings.finished" checked={settings.notify}
              choices={[choice("off" as const, text("settings.nothing")), choice("on" as const, text("settings.notify"))]}
              onChoose={(value) => void choices.chooseNotify(value)} />
          </Row>
        </Section>

        <Section title={text("settings.about")}>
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
          {update.configured ? (
            <Row name={text("update.auto")}>
              <button type="button" className="qf-switch" role="switch" aria-checked={settings.checkUpdates} aria-label={text("update.auto")}
                onClick={() => void controller.setSetting("checkUpdates", !settings.checkUpdates)} />
            </Row>
          ) : null}
          <Row name={text("settings.tutorial")}>
            <button type="button" className="qf-btn qf-btn--sm" data-control="tutorial" onClick={() => showOnboarding(true)}>{text("settings.watchAgain")}</button>
          </Row>
          <Row name={text("settings.engines")}>
            <span className="qf-settings__value" data-control="engines">{enginesLine(engines, (name) => text("settings.engineMissing", { name }))}</span>
          </Row>
          {supportConfigured && flows ? (
            <Row name={text("support.row")}>
              <button type="button" className="qf-btn qf-btn--sm" onClick={() => void flows.openSupport()}>{text("support.support")}</button>
            </Row>
          ) : null}
        </Section>
      </div>
    </motion.div>
  );
}
