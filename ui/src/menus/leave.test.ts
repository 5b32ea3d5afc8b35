import { describe, expect, it, vi } from "vitest";
import { initialListState } from "../stores/list";
import { makeQueue } from "../testing/fakeBackend";
import { createLeaveGuard } from "./leave";

describe("leave guard", () => {
  function setup(busy: boolean, answers: boolean[] = []) {
    const state = { ...initialListState(), queue: makeQueue(busy ? { running: 1 } : {}) };
    const calls: string[] = [];
    const shell = {
      invoke: vi.fn(async (command: string) => {
        calls.push(command);
        if (command === "app_relaunch" && answers.length === 0) throw new Error("still stopping");
        return null;
      }),
    };
    const app = {
      shell,
      list: { get: () => state },
      locale: { store: { getState: () => ({ locale: "en" }) } },
      confirm: vi.fn(async (request: { title: string }) => {
        calls.push(`ask:${request.title}`);
        return answers.shift() ?? false;
      }),
      actions: { stopRun: vi.fn(async () => void calls.push("stop")) },
    };
    return { guard: createLeaveGuard(app as never, () => calls.push("reload")), calls };
  }

  it("leaves at once while idle", async () => {
    const { guard, calls } = setup(false);
    await guard.quit();
    expect(calls).toEqual(["app_quit"]);
    expect(await guard.closeRequested()).toBe(true);
  });

  it("asks while busy: Cancel keeps the run, Quit stops it first", async () => {
    const cancelled = setup(true, [false]);
    await cancelled.guard.quit();
    expect(cancelled.calls).toEqual(["ask:Stop the run and quit?"]);
    const quitting = setup(true, [true]);
    expect(await quitting.guard.closeRequested()).toBe(false);
    expect(quitting.calls).toEqual(["ask:Stop the run and quit?", "stop", "app_quit"]);
    expect(await quitting.guard.closeRequested()).toBe(true);
  });

  it("relaunches once for two quick requests and clears exiting when it fails", async () => {
    const { guard, calls } = setup(false, [true]);
    await Promise.all([guard.relaunch(), guard.relaunch()]);
    expect(calls.filter((c) => c === "app_relaunch")).toHaveLength(1);
    const failing = setup(false);
    await expect(failing.guard.relaunch()).rejects.toThrow("still stopping");
    await expect(failing.guard.relaunch()).rejects.toThrow("still stopping");
  });
});
