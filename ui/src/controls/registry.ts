// One handler per action name; buttons, keys, menus and in-page menus all run actions here.

export type ActionSource = "ui" | "key" | "menu";

export interface LastRun {
  action: string;
  source: ActionSource;
  at: number;
}

export interface ActionRegistry {
  /** Registers the handler; the returned function removes it only while it is still the one held. */
  register(action: string, handler: () => void): () => void;
  /** False when no handler is registered; true otherwise, also for a dropped duplicate. */
  run(action: string, source?: ActionSource): boolean;
  has(action: string): boolean;
  last(): LastRun | null;
}

/** Runs from two different non-page sources this close together count as one key press. */
export const DUPLICATE_MS = 100;

export function createActionRegistry(now: () => number = () => performance.now()): ActionRegistry {
  const handlers = new Map<string, () => void>();
  let last: LastRun | null = null;
  return {
    register(action, handler) {
      handlers.set(action, handler);
      return () => {
        if (handlers.get(action) === handler) handlers.delete(action);
      };
    },
    run(action, source = "ui") {
      const handler = handlers.get(action);
      if (!handler) return false;
      const at = now();
      if (
        last && source !== "ui" && last.source !== "ui" && last.source !== source && last.action === action &&
        at - last.at < DUPLICATE_MS
      ) {
        return true;
      }
      last = { action, source, at };
      handler();
      return true;
    },
    has: (action) => handlers.has(action),
    last: () => last,
  };
}

/** The page's registry. */
export const actions = createActionRegistry();

/** Registers several handlers; returns one function that removes them all. */
export function registerAll(registry: ActionRegistry, table: Record<string, () => void>): () => void {
  const stops = Object.entries(table).map(([action, handler]) => registry.register(action, handler));
  return () => {
    for (const stop of stops) stop();
  };
}
