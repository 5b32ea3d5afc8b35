// Settings choices that do more than write a field: the language (releases an address lock),
// notifications (ask for permission), the backup retention and the clearing of stored originals.

import { notifyPermission } from "../bridge/commands";
import type { Backend } from "../backend/types";
import type { Shell } from "../bridge/shell";
import type { LocaleController } from "../i18n/locale";
import { translate } from "../i18n/translate";
import type { BackupDays, LocaleSetting, NotifySetting } from "../settings/model";
import type { SettingsController } from "../settings/store";

export interface ConfirmRequest {
  title: string;
  message?: string;
  cancel: string;
  confirm: string;
}

/** Asks a yes-or-no question; true means confirmed. The dialog of the screens provides it. */
export type ConfirmStep = (request: ConfirmRequest) => Promise<boolean>;

/** Until a dialog is injected: the browser's own question where there is one, else no. */
export const fallbackConfirm: ConfirmStep = async (request) => {
  if (typeof globalThis.confirm !== "function") return false;
  return globalThis.confirm(request.message ? `${request.title}\n\n${request.message}` : request.title);
};

export interface ChoiceDeps {
  backend: Backend;
  shell: Shell | null;
  settings: SettingsController;
  locale: LocaleController;
  showToast: (message: string) => void;
}

export type ClearOutcome = "cleared" | "failed";

export function createSettingChoices(deps: ChoiceDeps) {
  const { backend, settings, locale } = deps;
  const text = (key: string, values?: Record<string, string | number>) =>
    translate(locale.store.getState().locale, key, values);

  return {
    async chooseLocale(value: LocaleSetting): Promise<void> {
      locale.applyLocale(value, true);
      await settings.setSetting("locale", value);
    },

    async chooseNotify(value: NotifySetting): Promise<void> {
      await settings.setSetting("notify", value);
      if (value !== "on") return;
      if (await notifyPermission(deps.shell)) return;
      await settings.setSetting("notify", "off");
      deps.showToast(text("toast.notifyDenied"));
    },

    /** Sets the retention; the write is what sends `housekeeping`. */
    async chooseBackupDays(days: BackupDays): Promise<void> {
      if (days === settings.get().backupDays) return;
      await settings.setSetting("backupDays", days);
    },

    /** Clears every stored original; a failure shows its toast. */
    async clearStoredOriginals(): Promise<ClearOutcome> {
      try {
        await backend.backupsClear();
        return "cleared";
      } catch {
        deps.showToast(text("toast.clearFailed"));
        return "failed";
      }
    },
  };
}

export type SettingChoices = ReturnType<typeof createSettingChoices>;
