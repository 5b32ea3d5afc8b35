import { DRAG_DROP_EVENT, parseDragDrop, saveFailureOf, STORE_SAVE_FAILED_EVENT, type KeyValueStore, type Shell, type Unlisten, type WindowTheme } from "./shell";
import type { QuillmarkShellGlobal } from "./shellGlobal";
import { addHandler, type Handler } from "./handlers";


function parseReply(text: unknown): { ok: true; value: unknown } | { ok: false; error: unknown } {
  if (typeof text !== "string") return { ok: false, error: `bridge reply is not text: ${String(text)}` };
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    return { ok: false, error: `bridge reply is not JSON: ${text}` };
  }
  if (reply !== null && typeof reply === "object" && !Array.isArray(reply)) {
    if ("ok" in reply) return { ok: true, value: (reply as { ok: unknown }).ok };
    if ("err" in reply) return { ok: false, error: (reply as { err: unknown }).err };
  }
  return { ok: false, error: `bridge reply has an unexpected shape: ${text}` };
}

/** Replies longer than this are read in a task of their own. */
export const BIG_REPLY = 64 * 1024;

// A reply arrives in the task that delivers the shell's messages, often with a burst of events
// (an add's last rows come with its reply of every row): a big one is read in the next task,
// so that reading it does not lengthen that one.
const nextTask = () =>
  new Promise<void>((resolve) => {
    if (typeof MessageChannel === "function") {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    } else setTimeout(resolve, 0);
  });

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** The shell interface over the injected bridge object. */
export function createDesktopShell(bridge: QuillmarkShellGlobal): Shell {
  const listeners = new Map<string, Set<Handler>>();

  function attach(): void {
    if (bridge.onEvent) return;
    bridge.onEvent = (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of [...set]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(`[bridge] ${event} handler failed`, error);
        }
      }
    };
  }

  async function request(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let text: unknown;
    try {
      text = await bridge.post(JSON.stringify({ cmd, args }));
    } catch (error) {
      throw errorText(error);
    }
    if (typeof text === "string" && text.length > BIG_REPLY) await nextTask();
    const reply = parseReply(text);
    if (!reply.ok) throw reply.error;
    return reply.value;
  }

  const shell: Shell = {
    invoke: (command, args) => request(command, args),

    async listen(event, handler): Promise<Unlisten> {
      attach();
      return addHandler(listeners, event, handler);
    },

    async openStore(path, options): Promise<KeyValueStore> {
      await request("store.load", { path, autoSaveMs: options.autoSaveMs });
      const changeHandlers = new Map<string, Set<Handler>>();
      return {
        async get(key) {
          const reply = await request("store.get", { path, key });
          if (reply !== null && typeof reply === "object" && "value" in reply) {
            return (reply as { value: unknown }).value;
          }
          return undefined;
        },
        async set(key, value) {
          await request("store.set", { path, key, value });
          for (const handler of [...(changeHandlers.get(key) ?? [])]) handler(value);
        },
        async save() {
          await request("store.save", { path });
        },
        async onKeyChange(key, handler) {
          return addHandler(changeHandlers, key, handler);
        },
        async onSaveError(handler) {
          attach();
          return addHandler(listeners, STORE_SAVE_FAILED_EVENT, (payload) => {
            const message = saveFailureOf(payload, path);
            if (message !== null) handler(message);
          });
        },
      };
    },

    async setTheme(theme: WindowTheme) {
      await request("window.set_theme", { theme });
    },

    async onDragDrop(handler) {
      attach();
      return addHandler(listeners, DRAG_DROP_EVENT, (payload) => {
        const event = parseDragDrop(payload);
        if (event) handler(event);
      });
    },

    async openDialog(options) {
      const reply = await request("dialog.open", { directory: options.directory, multiple: options.multiple });
      return Array.isArray(reply) ? reply.filter((path): path is string => typeof path === "string") : [];
    },
  };
  return shell;
}
