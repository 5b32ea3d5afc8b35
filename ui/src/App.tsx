import { useEffect } from "react";
import { runStartSequence } from "./backend/startup";
import { useT } from "./i18n/locale";
import { app, useList } from "./stores/app";

let started = false;

// The application frame; the screens fill it in.
export function App() {
  const t = useT();
  const count = useList((state) => state.items.length);

  useEffect(() => {
    if (started) return;
    started = true;
    void app().engines.fetch();
    void runStartSequence(app());
  }, []);

  return (
    <main className="qm-app">
      <h1 className="qm-empty__title">{count === 0 ? t("empty.title") : count === 1 ? t("header.fileOne") : t("header.files", { n: count })}</h1>
    </main>
  );
}
