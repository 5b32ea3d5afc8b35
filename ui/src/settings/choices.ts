// Settings choices that do more than write a field: the language (releases an address lock),
// notifications (ask for permission), and the backup retention and clearing, which can delete
// stored originals for good and therefore ask first.

import { notifyPermission } from "../backend/commands";
import type { Backend } from "../backend/types";
import type { Shell } from "../bridge/shell";
import type { LocaleController } from "../i18n/locale";
import { countText, translate } from "../i18n/translate";
import type { BackupDays, LocaleSetting, NotifySetting } from "./model";
import type { SettingsController } from "./store";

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
  confirm: () => ConfirmStep;
}

export type ClearOutcome = "cleared" | "declined" | "failed";

export function createSettingChoices(deps: ChoiceDeps) {
  const { backend, settings, locale } = deps;
  const text = (key: string, values?: Record<string, string | number>) =>
    translate(locale.store.getState().locale, key, values);

  /** Whether stored originals exist; unknown counts as yes. */
  async function hasStoredOriginals(): Promise<boolean> {
    try {
      return (await backend.backupsInfo()).batches > 0;
    } catch {
      return true;
    }
  }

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

    /**
     * Sets the retention. A shorter one while originals are stored asks first; only a yes
     * writes it, and the write is what sends `housekeeping`. Answers whether it was written.
     */
    async chooseBackupDays(days: BackupDays): Promise<boolean> {
      const current = settings.get().backupDays;
      if (days === current) return true;
      if (days < current && (await hasStoredOriginals())) {
        const yes = await deps.confirm()({
          title: countText(locale.store.getState().locale, "settings.shortenConfirm", "settings.shortenConfirmOne", days, { days }),
          message: text("settings.shortenHint"),
          cancel: text("common.cancel"),
          confirm: text("common.delete"),
        });
        if (!yes) return false;
      }
      await settings.setSetting("backupDays", days);
      return true;
    },

    /** Clears every stored original after a yes; a failure shows its toast. */
    async clearStoredOriginals(): Promise<ClearOutcome> {
      if (await hasStoredOriginals()) {
        const yes = await deps.confirm()({
          title: text("settings.clearConfirm"),
          message: text("settings.originalsHint"),
          cancel: text("common.cancel"),
          confirm: text("common.delete"),
        });
        if (!yes) return "declined";
      }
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
