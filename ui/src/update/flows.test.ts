import { describe, expect, it, vi } from "vitest";
import { checkDue, createFlows, DAY_MS, downloadFraction, supportVisible, type SupportState } from "./flows";

const HOUR = 3_600_000;

function fakeBackend(extra: Record<string, unknown> = {}) {
  const progress = new Set<(p: { done: number; total: number | null }) => void>();
  return {
    progress,
    updateStatus: vi.fn(async () => ({ configured: true })),
    updateCheck: vi.fn(async () => ({ available: true, version: "0.7.0" })),
    updateInstall: vi.fn(async () => {
      for (const handler of progress) handler({ done: 40, total: 100 });
      return { version: "0.7.0" };
    }),
    onUpdateProgress: (handler: (p: { done: number; total: number | null }) => void) => {
      progress.add(handler);
      return () => progress.delete(handler);
    },
    supportStatus: vi.fn(async () => ({ configured: true, due: true })),
    supportDismiss: vi.fn(async () => ({ configured: true, due: false })),
    supportOpen: vi.fn(async () => undefined),
    ...extra,
  };
}

const make = (backend: ReturnType<typeof fakeBackend>) =>
  createFlows({ backend: backend as never, relaunch: async () => {}, showToast: () => {}, text: (k) => k });
const start = (flows: ReturnType<typeof make>, extra: Partial<Parameters<ReturnType<typeof make>["start"]>[0]> = {}) =>
  flows.start({ checkUpdates: true, checkedAt: null, now: 10 * DAY_MS, keepCheckTime: async () => {}, idle: async () => {}, ...extra });

describe("update flow", () => {
  it.each([
    [null, true], [10 * DAY_MS - 23 * HOUR, false], [10 * DAY_MS - 24 * HOUR, true], [11 * DAY_MS, true],
  ])("an automatic check after %s is due: %s", (checkedAt, due) => {
    expect(checkDue(checkedAt, 10 * DAY_MS)).toBe(due);
  });

  it("reads an unknown download fraction as none", () => {
    expect([downloadFraction(null), downloadFraction({ done: 5, total: null }), downloadFraction({ done: 5, total: 0 }), downloadFraction({ done: 150, total: 100 })])
      .toEqual([null, null, null, 1]);
  });

  it("finds an update at start, installs it and then refuses further checks", async () => {
    const backend = fakeBackend();
    const flows = make(backend);
    await start(flows);
    expect(flows.update.getState()).toMatchObject({ configured: true, phase: "available", version: "0.7.0", notice: true });
    await flows.install();
    expect(flows.update.getState()).toMatchObject({ phase: "installed", progress: null });
    await flows.check(true);
    expect(backend.updateCheck).toHaveBeenCalledTimes(1);
  });

  it("puts the phase back after a failed automatic check and marks a failed manual one", async () => {
    const backend = fakeBackend({ updateCheck: vi.fn(async () => { throw new Error("offline"); }) });
    const flows = make(backend);
    await start(flows);
    expect(flows.update.getState().phase).toBe("idle");
    await flows.check(true);
    expect(flows.update.getState().phase).toBe("checkFailed");
  });

  it("runs no automatic check when switched off or not due", async () => {
    const backend = fakeBackend();
    await start(make(backend), { checkUpdates: false });
    await start(make(backend), { checkedAt: 10 * DAY_MS - HOUR });
    expect(backend.updateCheck).not.toHaveBeenCalled();
  });
});

describe("support prompt", () => {
  const base: SupportState = { configured: true, due: true, dueAtLaunch: true, ready: true, updateShown: false, closed: false };
  it.each([
    ["all set", {}, true], ["not ready", { ready: false }, false], ["due only later", { dueAtLaunch: false }, false],
    ["after an update banner", { updateShown: true }, false], ["closed", { closed: true }, false], ["no longer due", { due: false }, false],
  ] as const)("%s", (_name, change, visible) => {
    expect(supportVisible({ ...base, ...change })).toBe(visible);
  });

  it("never shows in a page life whose start found an update, and hides at once on dismiss", async () => {
    const withUpdate = make(fakeBackend());
    await start(withUpdate);
    withUpdate.dismissBanner();
    expect(supportVisible(withUpdate.support.getState())).toBe(false);
    const quiet = make(fakeBackend({ updateCheck: vi.fn(async () => ({ available: false, version: null })) }));
    await start(quiet);
    expect(supportVisible(quiet.support.getState())).toBe(true);
    const dismissing = quiet.dismissSupport();
    expect(supportVisible(quiet.support.getState())).toBe(false);
    await dismissing;
  });
});
