import type { Unlisten } from "./shell";

export type Handler = (payload: unknown) => void;

/**
 * Adds `handler` under `key`. It is wrapped, so one handler can be registered twice and
 * removed once; the returned function removes this registration only.
 */
export function addHandler(
  handlers: Map<string, Set<Handler>>,
  key: string,
  handler: Handler,
): Unlisten {
  let set = handlers.get(key);
  if (!set) {
    set = new Set();
    handlers.set(key, set);
  }
  const entry: Handler = (payload) => handler(payload);
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}
