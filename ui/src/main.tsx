import "@fontsource-variable/inter";
import "@fontsource-variable/geist-mono";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { loadBackend, shell } from "./backend";
import { localeController } from "./i18n/locale";
import { pageAppearanceEnv, startAppearance } from "./settings/appearance";
import { pageSettings } from "./settings/page";
import { startBackendSync } from "./settings/sync";
import { createApp, setApp } from "./stores/app";

startAppearance(pageSettings, pageAppearanceEnv(shell, localeController));

loadBackend().then((backend) => {
  setApp(createApp({ backend, shell, settings: pageSettings, locale: localeController }));
  startBackendSync({ backend, shell, settings: pageSettings, locale: localeController });
  const root = document.getElementById("root");
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
