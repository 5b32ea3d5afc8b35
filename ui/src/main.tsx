import "@fontsource-variable/inter";
import "@fontsource-variable/geist-mono";
import "./style/family.css";
import "./style/product.css";
import { createRoot } from "react-dom/client";
import { Frame } from "./frame/Frame";
import { loadBackend, shell } from "./backend";
import { localeController } from "./i18n/locale";
import { pageAppearanceEnv, startAppearance } from "./stores/appearance";
import { pageSettings } from "./settings/page";
import { createApp, setApp } from "./stores/app";
import { startTasks } from "./startup";

document.documentElement.lang = localeController.store.getState().locale;
startAppearance(pageSettings, pageAppearanceEnv(shell, localeController));

loadBackend().then((backend) => {
  setApp(createApp({ backend, shell, settings: pageSettings, locale: localeController }));
  const root = document.getElementById("root");
  if (root) createRoot(root).render(<Frame start={startTasks} />);
});
