import { afterEach, describe, expect, it, vi } from "vitest";
import { createFakeShell, Rejection } from "../bridge/fakeShell";
import { initialListState } from "../stores/list";
import { makeQueue } from "../testing/fakeBackend";
import { CLOSE_REQUESTED, createLeaveGuard, startLeaveGuard, type LeaveGuard } from "./leave";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => vi.restoreAllMocks());

describe("leave guard", () => {
  function setup(busy: boolean, answers: boolean[] = [], refuseQuit = false) {
    const state = { ...initialListState(), queue: makeQueue(busy ? { running: 1 } : {}) };
    const calls: string[] = [];
    const shell = {
      invoke: vi.fn(async (command: string) => {
        calls.push(command);
        if (command === "app_relaunch" && answers.length === 0) throw new Error("still stopping");
        if (command === "app_quit" && refuseQuit) throw new Error("refused");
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

  it("closes the window the usual way when the quit after Stop fails, and reports it", async () => {
    const reported = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { guard, calls } = setup(true, [true], true);
    expect(await guard.closeRequested()).toBe(true);
    expect(calls).toEqual(["ask:Stop the run and quit?", "stop", "app_quit"]);
    expect(String(reported.mock.calls[0]?.[0])).toContain("app_quit");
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

describe("close guard", () => {
  const guardAnswering = (close: boolean): LeaveGuard => ({
    confirmLeave: async () => close,
    quit: async () => undefined,
    closeRequested: async () => close,
    relaunch: async () => undefined,
  });

  it.each([
    ["the page lets it close", true, false, ["window.close_guard", "window.close"], false],
    ["the page keeps it open", false, false, ["window.close_guard"], false],
    ["the shell refuses to close: quit instead", true, true, ["window.close_guard", "window.close", "app_quit"], true],
  ] as const)("%s", async (_name, close, refuseClose, commands, reports) => {
    const reported = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const shell = createFakeShell();
    for (const command of ["window.close_guard", "app_quit"]) shell.handle(command, () => null);
    shell.handle("window.close", () => {
      if (refuseClose) throw new Rejection({ code: "internal", message: "no window" });
      return null;
    });
    const stop = startLeaveGuard(guardAnswering(close), shell);
    await flush();
    expect(shell.callsOf("window.close_guard")).toEqual([{ on: true }]);
    shell.emit(CLOSE_REQUESTED, null);
    await flush();
    expect(shell.calls.map((call) => call.command)).toEqual(commands);
    expect(reported.mock.calls.length > 0).toBe(reports);
    stop();
    expect(shell.listenerCount(CLOSE_REQUESTED)).toBe(0);
    expect(shell.callsOf("window.close_guard")).toEqual([{ on: true }, { on: false }]);
  });

  it("holds no close request for a page that could not listen", async () => {
    const reported = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const shell = createFakeShell();
    shell.handle("window.close_guard", () => null);
    vi.spyOn(shell, "listen").mockRejectedValue("bridge gone");
    const stop = startLeaveGuard(guardAnswering(true), shell);
    await flush();
    stop();
    expect(shell.calls).toEqual([]);
    expect(String(reported.mock.calls[0]?.[0])).toContain(CLOSE_REQUESTED);
  });

  it("stopped before the shell confirms the listener: the guard never goes on", async () => {
    const shell = createFakeShell();
    shell.handle("window.close_guard", () => null);
    shell.holdListeners(true);
    const stop = startLeaveGuard(guardAnswering(true), shell);
    stop();
    shell.confirmListeners();
    await flush();
    expect(shell.calls).toEqual([]);
    expect(shell.listenerCount(CLOSE_REQUESTED)).toBe(0);
  });
});
