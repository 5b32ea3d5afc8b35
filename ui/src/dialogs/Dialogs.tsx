// The confirmation dialog, the onboarding dialog and the toasts, placed in the page's body.

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { AnimatePresence, motion } from "motion/react";
import { useStore } from "zustand";
import { savedPercentText, sizeText } from "../i18n/format";
import { useLocale } from "../i18n/locale";
import { translate } from "../i18n/translate";
import { mac } from "../controls/platform";
import { hintCaps, HINTS } from "../controls/shortcuts";
import { useReducedMotion } from "../stores/appearance";
import { app, useToast } from "../stores/app";
import { answer, confirmStore } from "./confirm";
import { startDialogKeys } from "./dialogKeys";
import { openModal } from "./modal";
import { closeOnboarding, ONBOARDING_PAGES, onboardingStore } from "./onboarding";
import { TOAST_MS } from "../stores/toast";
import { ToastTimer } from "./toastTimer";

const EASE = [0.22, 1, 0.36, 1] as const;

function fade(reduced: boolean) {
  return {
    initial: reduced ? false : { opacity: 0, filter: "blur(6px)" },
    animate: { opacity: 1, filter: "blur(0px)" },
    exit: reduced ? { opacity: 0, transition: { duration: 0 } } : { opacity: 0, filter: "blur(6px)" },
    transition: { duration: reduced ? 0 : 0.12, ease: EASE },
  } as const;
}

/** Raises the modal counters while mounted, remembers and returns the focus, and takes the keys. */
function useModal(dialog: React.RefObject<HTMLElement | null>, primary: React.RefObject<HTMLButtonElement | null>, onEscape: () => void) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useLayoutEffect(() => {
    const focused = document.activeElement as HTMLElement | null;
    const remembered = focused && focused !== document.body ? focused : null;
    const release = openModal();
    const stopKeys = startDialogKeys({ dialog: () => dialog.current, primary: () => primary.current, onEscape: () => escape.current() });
    (primary.current ?? dialog.current)?.focus({ preventScroll: true });
    if (primary.current && document.activeElement !== primary.current) dialog.current?.focus();
    return () => {
      stopKeys();
      release();
      if (remembered?.isConnected) remembered.focus({ preventScroll: true });
    };
  }, [dialog, primary]);
}

function ConfirmDialog() {
  const request = useStore(confirmStore, (state) => state.request);
  const reduced = useReducedMotion();
  return (
    <AnimatePresence>
      {request ? (
        <motion.div key={request.id} className="qf-scrim" {...fade(reduced)}
          onPointerDown={(event) => event.target === event.currentTarget && answer(request.id, false)}>
          <ConfirmBody id={request.id} title={request.title} message={request.message} cancel={request.cancel} confirm={request.confirm} />
        </motion.div>
      ) : null}
    </AnimatePresence>
  );
}

function ConfirmBody({ id, title, message, cancel, confirm }: { id: number; title: string; message?: string; cancel: string; confirm: string }) {
  const dialog = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  useModal(dialog, primary, () => answer(id, false));
  return (
    <div ref={dialog} className="qf-dialog" role="alertdialog" aria-modal="true" aria-labelledby="qm-dialog-title"
      aria-describedby={message ? "qm-dialog-text" : undefined} tabIndex={-1}>
      <h2 id="qm-dialog-title" className="qf-dialog__title">{title}</h2>
      {message ? <p id="qm-dialog-text" className="qf-dialog__text">{message}</p> : null}
      <div className="qf-dialog__actions">
        <button type="button" className="qf-btn" onClick={() => answer(id, false)}>{cancel}</button>
        <button ref={primary} type="button" className="qf-btn qf-btn--solid" data-primary onClick={() => answer(id, true)}>{confirm}</button>
      </div>
    </div>
  );
}

function OnboardingDialog() {
  const { open, run } = useStore(onboardingStore);
  const reduced = useReducedMotion();
  return (
    <AnimatePresence>
      {open ? (
        <motion.div key={run} className="qf-scrim" initial={reduced ? false : { opacity: 0 }} animate={{ opacity: 1 }}
          exit={{ opacity: 0 }} transition={{ duration: reduced ? 0 : 0.12 }}
          onPointerDown={(event) => event.target === event.currentTarget && closeOnboarding()}>
          <OnboardingBody reduced={reduced} />
        </motion.div>
      ) : null}
    </AnimatePresence>
  );
}

function OnboardingBody({ reduced }: { reduced: boolean }) {
  const locale = useLocale();
  const text = (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
  const [page, setPage] = useState(0);
  const dialog = useRef<HTMLDivElement>(null);
  const primary = useRef<HTMLButtonElement>(null);
  useModal(dialog, primary, closeOnboarding);
  const name = ONBOARDING_PAGES[page]!;
  const last = page === ONBOARDING_PAGES.length - 1;
  return (
    <motion.div ref={dialog} className="qf-dialog qf-dialog--wide qf-onb" role="dialog" aria-modal="true" data-page={name}
      aria-labelledby="qm-onb-title" aria-describedby="qm-onb-text" tabIndex={-1} {...fade(reduced)}>
      <div className="qf-onb__art" aria-hidden="true">{illustration(name, text)}</div>
      <h2 id="qm-onb-title" className="qf-dialog__title">{text(`onboarding.${name}.title`)}</h2>
      <p id="qm-onb-text" className="qf-dialog__text">{text(`onboarding.${name}.text`)}</p>
      <div className="qf-onb__foot">
        <div className="qf-onb__dots">
          {ONBOARDING_PAGES.map((entry, index) => (
            <button key={entry} type="button" className="qf-onb__dot" aria-label={text("onboarding.page", { n: index + 1 })}
              aria-current={index === page ? "step" : undefined} onClick={() => setPage(index)} />
          ))}
        </div>
        <div className="qf-dialog__actions">
          {page === 0 ? (
            <button type="button" className="qf-btn" onClick={closeOnboarding}>{text("onboarding.skip")}</button>
          ) : (
            <button type="button" className="qf-btn" onClick={() => setPage(page - 1)}>{text("nav.back")}</button>
          )}
          <button ref={primary} type="button" className="qf-btn qf-btn--solid" data-primary
            onClick={() => (last ? closeOnboarding() : setPage(page + 1))}>
            {text(last ? "onboarding.start" : "onboarding.continue")}
          </button>
        </div>
      </div>
    </motion.div>
  );
}

function illustration(page: string, text: (key: string, values?: Record<string, string | number>) => string): ReactNode {
  if (page === "drop") {
    return (
      <div className="qf-onb__drop">
        {["JPG", "MP4", "PDF"].map((label) => <span key={label} className="qf-onb__tile">{label}</span>)}
        <span className="qf-onb__keys">{hintCaps(HINTS.start, mac).map((cap) => <kbd key={cap}>{cap}</kbd>)}</span>
      </div>
    );
  }
  if (page === "quality") {
    const rows: Array<[string, number, number | null]> = [
      [text("onboarding.sample.photo"), 4800000, 2100000],
      [text("onboarding.sample.video"), 86000000, 31000000],
      [text("onboarding.sample.doc"), 12000000, null],
    ];
    return (
      <div className="qf-onb__rows">
        <span className="qf-label">{text("header.files", { n: 3 })}</span>
        {rows.map(([name, before, after]) => (
          <div key={name} className="qf-onb__row">
            <span className="qf-onb__name">{name}</span>
            {after === null ? (
              <span className="qf-onb__size">{sizeText(before)} <span className="qf-onb__bar" /></span>
            ) : (
              <span className="qf-onb__size">{`${sizeText(before)} → ${sizeText(after)} (${savedPercentText(before, after)})`}</span>
            )}
          </div>
        ))}
      </div>
    );
  }
  return (
    <div className="qf-onb__land">
      <span className="qf-onb__sun" /><span className="qf-onb__far" /><span className="qf-onb__near" />
      <span className="qf-onb__divider"><span className="qf-onb__handle" /></span>
      <span className="qf-tag qf-tag--ink qf-onb__tag qf-onb__tag--left">{text("status.original", { size: sizeText(4800000) })}</span>
      <span className="qf-tag qf-tag--ink qf-onb__tag qf-onb__tag--right">{text("status.compressed", { size: sizeText(2100000) })}</span>
    </div>
  );
}

export function Toasts() {
  const toast = useToast((state) => state.current);
  const locale = useLocale();
  const reduced = useReducedMotion();
  const timer = useRef<ToastTimer | null>(null);
  useEffect(() => {
    if (!toast) return undefined;
    const made = new ToastTimer(toast.durationMs ?? TOAST_MS, () => app().toast.dismiss(toast.id));
    timer.current = made;
    return () => made.stop();
  }, [toast]);
  return (
    <div className="qm-toasts" role="status" aria-live="polite" aria-label={translate(locale, "toast.region")}>
      <AnimatePresence>
        {toast ? (
          <motion.div key={toast.id} className="qm-toast qm-toast--plain" {...fade(reduced)}
            onPointerEnter={() => timer.current?.pause()} onPointerLeave={() => timer.current?.resume()}>
            <span className="qm-toast__msg">{toast.message}</span>
          </motion.div>
        ) : null}
      </AnimatePresence>
    </div>
  );
}

export function DialogLayer() {
  if (typeof document === "undefined") return null;
  return createPortal(
    <>
      <OnboardingDialog />
      <ConfirmDialog />
    </>,
    document.body,
  );
}
