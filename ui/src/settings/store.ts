// The settings record in memory, mirrored to local storage and kept in the shell's key-value
// store under "settings". Seeded from the mirror when the code loads; loadSettings runs once.

import { createStore, type StoreApi } from "zustand/vanilla";
import { DEFAULT_SETTINGS_PATH, settingsPath } from "../bridge/commands";
import type { KeyValueStore, Shell } from "../bridge/shell";
import {
  defaultSettings,
  MIRROR_KEY,
  normalizeSettings,
  readMirror,
  SETTINGS_KEY,
  writeMirror,
  type MirrorStorage,
  type Settings,
} from "./model";

export const AUTO_SAVE_MS = 100;

export interface SettingsState {
  settings: Settings;
  loaded: boolean;
}

export interface SettingsEnv {
  /** The desktop shell; null in browser mode. */
  shell: Shell | null;
  storage: MirrorStorage | null;
  /** Browser mode: calls back when another page of this origin changed the mirror's key. */
  watchMirror?: (onChange: () => void) => void;
}

export interface SettingsController {
  store: StoreApi<SettingsState>;
  get(): Settings;
  setSetting<K extends keyof Settings>(key: K, value: Settings[K]): Promise<void>;
  saveSetting<K extends keyof Settings>(key: K, value: Settings[K]): Promise<void>;
  /** Rejects when the settings file cannot be opened or read; `loaded` then stays false. */
  loadSettings(): Promise<void>;
  customDataFolder(): boolean;
  /** Calls back whenever an automatic write of the settings file fails; returns the stop function. */
  onSaveFailed(listener: (message: string) => void): () => void;
}

export function createSettingsController(env: SettingsEnv): SettingsController {
  const store = createStore<SettingsState>()(() => ({ settings: readMirror(env.storage), loaded: false }));
  let file: KeyValueStore | null = null;
  let custom = false;
  let loading: Promise<void> | null = null;
  /** Records this page is writing; the store echoes each back once, which must not re-apply it. */
  const ownWrites: string[] = [];
  const saveListeners = new Set<(message: string) => void>();

  function apply(record: Settings): void {
    if (!custom) writeMirror(env.storage, record);
    store.setState({ settings: record });
  }

  async function setSetting<K extends keyof Settings>(key: K, value: Settings[K]): Promise<void> {
    const record = { ...store.getState().settings, [key]: value };
    apply(record);
    if (!file) return;
    const text = JSON.stringify(record);
    ownWrites.push(text);
    try {
      await file.set(SETTINGS_KEY, record);
    } finally {
      const at = ownWrites.indexOf(text);
      if (at >= 0) ownWrites.splice(at, 1);
    }
  }

  function onStoreChange(value: unknown): void {
    const at = ownWrites.indexOf(JSON.stringify(value));
    if (at >= 0) {
      ownWrites.splice(at, 1);
      return;
    }
    apply(normalizeSettings(value));
  }

  async function load(): Promise<void> {
    if (env.shell) {
      const path = await settingsPath(env.shell);
      custom = path !== DEFAULT_SETTINGS_PATH;
      const opened = await env.shell.openStore(path, { autoSaveMs: AUTO_SAVE_MS });
      // Once open, writes reach the file even if reading it fails below.
      file = opened;
      await opened.onKeyChange(SETTINGS_KEY, onStoreChange);
      await opened.onSaveError((message) => {
        for (const listener of [...saveListeners]) listener(message);
      });
      const stored = await opened.get(SETTINGS_KEY);
      if (stored !== undefined) apply(normalizeSettings(stored));
      else if (custom) store.setState({ settings: defaultSettings() });
    } else {
      env.watchMirror?.(() => store.setState({ settings: readMirror(env.storage) }));
    }
    store.setState({ loaded: true });
  }

  return {
    store,
    get: () => store.getState().settings,
    setSetting,
    async saveSetting(key, value) {
      await setSetting(key, value);
      if (file) await file.save();
    },
    loadSettings() {
      loading ??= load();
      return loading;
    },
    customDataFolder: () => custom,
    onSaveFailed(listener) {
      saveListeners.add(listener);
      return () => saveListeners.delete(listener);
    },
  };
}

/** Browser mode's mirror watch over the page's storage event. */
export function watchPageMirror(onChange: () => void): void {
  if (typeof window === "undefined") return;
  window.addEventListener("storage", (event) => {
    if (event.key === MIRROR_KEY) onChange();
  });
}
