// An in-memory shell for tests: scripted command answers, events emitted by hand, listener
// confirmation held back on request, and store files kept in a map.

import { DRAG_DROP_EVENT, parseDragDrop, saveFailureOf, STORE_SAVE_FAILED_EVENT, type KeyValueStore, type Shell, type Unlisten, type WindowTheme } from "./shell";
import { addHandler, type Handler } from "./handlers";

type Responder = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

/** Thrown by a responder to make the invocation reject with exactly this value. */
export class Rejection {
  constructor(readonly value: unknown) {}
}

export interface FakeShell extends Shell {
  readonly calls: FakeCall[];
  readonly themes: WindowTheme[];
  /** Store files by path: key to value. */
  readonly files: Map<string, Map<string, unknown>>;
  /** How many times each store file was written. */
  readonly saves: Map<string, number>;
  /** Answers command with the responder's value; a thrown Rejection rejects with its value. */
  handle(command: string, responder: Responder): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** While held, listen() resolves only when confirmListeners() runs. */
  holdListeners(hold: boolean): void;
  confirmListeners(): void;
  /** Makes openStore fail. */
  failStore(error: unknown): void;
  callsOf(command: string): Record<string, unknown>[];
}

export function createFakeShell(): FakeShell {
  const responders = new Map<string, Responder>();
  const listeners = new Map<string, Set<Handler>>();
  const calls: FakeCall[] = [];
  const themes: WindowTheme[] = [];
  const files = new Map<string, Map<string, unknown>>();
  const saves = new Map<string, number>();
  let held = false;
  let pending: Array<() => void> = [];
  let storeError: unknown = undefined;

  function register(event: string, handler: Handler): Unlisten {
    return addHandler(listeners, event, handler);
  }

  async function answer(command: string, args: Record<string, unknown>): Promise<unknown> {
    calls.push({ command, args });
    const responder = responders.get(command);
    if (!responder) throw `unknown command ${command}`;
    try {
      return await responder(args);
    } catch (error) {
      if (error instanceof Rejection) throw error.value;
      throw error;
    }
  }

  const shell: FakeShell = {
    calls,
    themes,
    files,
    saves,

    invoke: answer,

    listen(event, handler) {
      if (!held) return Promise.resolve(register(event, handler));
      return new Promise<Unlisten>((resolve) => {
        pending.push(() => resolve(register(event, handler)));
      });
    },

    async openStore(path) {
      if (storeError !== undefined) throw storeError;
      let file = files.get(path);
      if (!file) {
        file = new Map();
        files.set(path, file);
      }
      const data = file;
      const changeHandlers = new Map<string, Set<Handler>>();
      const store: KeyValueStore = {
        async get(key) {
          return data.has(key) ? structuredClone(data.get(key)) : undefined;
        },
        async set(key, value) {
          data.set(key, structuredClone(value));
          for (const handler of [...(changeHandlers.get(key) ?? [])]) handler(value);
        },
        async save() {
          saves.set(path, (saves.get(path) ?? 0) + 1);
        },
        async onKeyChange(key, handler) {
          let set = changeHandlers.get(key);
          if (!set) {
            set = new Set();
            changeHandlers.set(key, set);
          }
          set.add(handler);
          return () => {
            set.delete(handler);
          };
        },
        async onSaveError(handler) {
          return register(STORE_SAVE_FAILED_EVENT, (payload) => {
            const message = saveFailureOf(payload, path);
            if (message !== null) handler(message);
          });
        },
      };
      return store;
    },

    async setTheme(theme) {
      themes.push(theme);
    },

    async onDragDrop(handler) {
      return register(DRAG_DROP_EVENT, (payload) => {
        const event = parseDragDrop(payload);
        if (event) handler(event);
      });
    },

    async openDialog(options) {
      const reply = await answer("dialog.open", { ...options });
      return Array.isArray(reply) ? reply.filter((path): path is string => typeof path === "string") : [];
    },

    handle(command, responder) {
      responders.set(command, responder);
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    holdListeners(hold) {
      held = hold;
    },
    confirmListeners() {
      const queued = pending;
      pending = [];
      for (const confirm of queued) confirm();
    },
    failStore(error) {
      storeError = error;
    },
    callsOf(command) {
      return calls.filter((call) => call.command === command).map((call) => call.args);
    },
  };
  return shell;
}
