// Screen readers hear the run summary when the queue empties.

import { useEffect, useRef, useState } from "react";
import { useLocale } from "../i18n/locale";
import { notifyTexts } from "../stores/settingsSync";
import { app } from "../stores/app";
import { runSummary } from "./figures";

export function Announcer() {
  const locale = useLocale();
  const [text, setText] = useState("");
  const wasActive = useRef(false);
  useEffect(() => {
    const check = () => {
      const { queue } = app().list.get();
      const active = queue.running + queue.queued > 0;
      if (active && !wasActive.current) setText("");
      if (!active && wasActive.current) setText(runSummary(queue, notifyTexts(app().locale.store.getState().locale)) ?? "");
      wasActive.current = active;
    };
    check();
    return app().list.store.subscribe((state, previous) => {
      if (state.queue !== previous.queue) check();
    });
  }, [locale]);
  return (
    <div className="qm-sr" role="status" aria-live="polite" aria-atomic="true">
      {text}
    </div>
  );
}
