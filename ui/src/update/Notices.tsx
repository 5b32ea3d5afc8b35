// The update banner and the support notice in the lower part of the window.

import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";
import { X } from "lucide-react";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { useReducedMotion } from "../stores/appearance";
import { bannerVisible, downloadFraction, supportVisible } from "./flows";
import { usePageFlows, useSupport, useUpdate } from "./page";

const EASE = [0.22, 1, 0.36, 1] as const;

/**
 * Escape closes, Enter on the frame presses the primary button (not while it is quiet: kept in
 * place, not drawn); closing returns the focus.
 */
function NoticeFrame({ className, label, onClose, primary, quiet = false, children }: {
  className: string; label: string; onClose(): void; primary: () => HTMLButtonElement | null; quiet?: boolean;
  children: (close: () => void, giveBack: () => void) => ReactNode;
}) {
  const reduced = useReducedMotion();
  const remembered = useRef<HTMLElement | null>(null);
  const frame = useRef<HTMLDivElement>(null);
  const giveBack = () => {
    const target = remembered.current;
    remembered.current = null;
    if (target?.isConnected) target.focus({ preventScroll: true });
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      giveBack();
    } else if (event.key === "Enter" && event.target === frame.current && !event.metaKey && !event.ctrlKey && !event.altKey) {
      event.preventDefault();
      if (!quiet) primary()?.click();
    }
  };
  return (
    <motion.div
      ref={frame}
      className={className}
      role="region"
      aria-label={label}
      tabIndex={-1}
      initial={reduced ? false : { opacity: 0, filter: "blur(6px)" }}
      animate={{ opacity: 1, filter: "blur(0px)" }}
      exit={reduced ? { opacity: 0, transition: { duration: 0 } } : { opacity: 0, filter: "blur(6px)" }}
      transition={{ duration: reduced ? 0 : 0.12, ease: EASE }}
      onFocus={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) {
          remembered.current = (event.relatedTarget as HTMLElement | null) ?? null;
        }
      }}
      onKeyDown={onKeyDown}
    >
      {children(() => {
        onClose();
        giveBack();
      }, giveBack)}
    </motion.div>
  );
}

export function UpdateBanner() {
  const locale = useLocale();
  const state = useUpdate((s) => s);
  const primary = useRef<HTMLButtonElement>(null);
  const flows = usePageFlows();
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const shown = bannerVisible(state);
  const downloading = state.phase === "downloading";
  const fraction = downloadFraction(state.progress);
  let status: ReactNode = null;
  if (downloading) {
    status = (
      <>
        <div className="qf-update__bar" role="progressbar" aria-label={text("update.downloading")} aria-valuemin={0} aria-valuemax={100}
          aria-valuenow={fraction === null ? undefined : Math.round(fraction * 100)}
          style={{ ["--qf-update-done" as string]: String(fraction ?? 0) }}>
          <div className="qf-update__fill" />
        </div>
        <span className="qf-update__pct">{fraction === null ? "" : `${Math.floor(fraction * 100)}%`}</span>
      </>
    );
  } else if (state.reopenFailed) status = text("update.reopenFailed");
  else if (state.phase === "downloadFailed") status = text("update.downloadFailed");
  return (
    <div className="qm-updates">
      <AnimatePresence>
        {shown && flows ? (
          <NoticeFrame key="update" className="qf-update" label={text("update.region")} onClose={() => flows.dismissBanner()}
            primary={() => primary.current} quiet={downloading}>
            {(close) => (<>
            <div className="qf-update__head">
              <h2 className="qf-update__title">{text("update.newVersion", { version: state.version ?? "" })}</h2>
              <button type="button" className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--bare" aria-label={text("update.dismiss")} onClick={close}>
                <X aria-hidden="true" />
              </button>
            </div>
            <div className="qf-update__status" role="status">{status}</div>
            <div className="qf-update__actions">
              {/* While downloading the button keeps its place, undrawn, so the banner keeps its height. */}
              <button ref={primary} type="button" className="qf-btn qf-btn--sm qf-btn--solid"
                data-quiet={downloading ? "" : undefined} aria-hidden={downloading ? true : undefined} tabIndex={downloading ? -1 : undefined}
                onClick={(event) => {
                  if (downloading) return;
                  // The button goes quiet while the download runs: the focus waits on the banner,
                  // where Escape still closes it.
                  if (state.phase !== "installed") event.currentTarget.closest<HTMLElement>(".qf-update")?.focus({ preventScroll: true });
                  void (state.phase === "installed" ? flows.reopen() : flows.install());
                }}>
                {text(state.phase === "installed" ? "update.reopen" : "update.install")}
              </button>
            </div>
            </>)}
          </NoticeFrame>
        ) : null}
      </AnimatePresence>
    </div>
  );
}

export function SupportNotice() {
  const locale = useLocale();
  const visible = useSupport(supportVisible);
  const primary = useRef<HTMLButtonElement>(null);
  const flows = usePageFlows();
  const text = (key: string) => translate(locale, key);
  return (
    <div className="qm-support-slot">
      <AnimatePresence>
        {visible && flows ? (
          <NoticeFrame key="support" className="qf-notice" label={text("support.title")} onClose={() => void flows.dismissSupport()} primary={() => primary.current}>
            {(close, giveBack) => (<>
            <div className="qf-notice__head">
              <h2 className="qf-notice__title">{text("support.title")}</h2>
              <button type="button" className="qf-iconbtn qf-iconbtn--sm qf-iconbtn--bare" aria-label={text("support.close")} onClick={close}>
                <X aria-hidden="true" />
              </button>
            </div>
            <p className="qf-notice__text">{text("support.text")}</p>
            <div className="qf-notice__actions">
              <button ref={primary} type="button" className="qf-btn qf-btn--sm qf-btn--solid"
                onClick={() => {
                  void flows.openSupport();
                  void flows.dismissSupport();
                  giveBack();
                }}>
                {text("support.support")}
              </button>
            </div>
            </>)}
          </NoticeFrame>
        ) : null}
      </AnimatePresence>
    </div>
  );
}

export function useNoticeShown(): boolean {
  const banner = useUpdate(bannerVisible);
  const support = useSupport(supportVisible);
  return banner || support;
}
