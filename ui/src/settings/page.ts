// The page's settings controller, seeded from the mirror when the code loads.

import { shell } from "../backend";
import { pageStorage } from "./model";
import { createSettingsController, watchPageMirror } from "./store";

export const pageSettings = createSettingsController({
  shell,
  storage: pageStorage(),
  watchMirror: watchPageMirror,
});
