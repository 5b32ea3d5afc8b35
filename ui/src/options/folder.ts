// The output folder picker: one folder through the shell's dialog; a fixed folder in browser mode.

import { translate } from "../i18n/translate";
import { app } from "../stores/app";

export const BROWSER_FOLDER = "/Users/mock/Compressed";

/** The chosen folder, or null when cancelled or when the picker failed (after a toast). */
export async function chooseOutputFolder(): Promise<string | null> {
  const { shell, actions, locale } = app();
  if (!shell) return BROWSER_FOLDER;
  try {
    const paths = await shell.openDialog({ directory: true, multiple: false });
    return paths[0] ?? null;
  } catch {
    actions.showToast(translate(locale.store.getState().locale, "toast.chooseFailed"));
    return null;
  }
}
