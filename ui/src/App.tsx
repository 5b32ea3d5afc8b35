import { useT } from "./i18n/locale";

// The application frame; the screens fill it in.
export function App() {
  const t = useT();
  return (
    <main className="qm-app">
      <h1 className="qm-empty__title">{t("empty.title")}</h1>
    </main>
  );
}
