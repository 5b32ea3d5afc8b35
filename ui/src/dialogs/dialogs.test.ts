import { afterEach, describe, expect, it, vi } from "vitest";
import { answer, ask, confirmStore } from "./confirm";
import { tabTarget } from "./dialogKeys";
import { onboardingDue } from "./onboarding";
import { ToastTimer } from "./toastTimer";

afterEach(() => vi.useRealTimers());

describe("confirmation requests", () => {
  it("shares one answer between asks while a request is open", async () => {
    const first = ask({ title: "A", cancel: "no", confirm: "yes" });
    const second = ask({ title: "B", cancel: "no", confirm: "yes" });
    const open = confirmStore.getState().request!;
    expect(open.title).toBe("A");
    answer(open.id + 1, false);
    expect(confirmStore.getState().request).not.toBeNull();
    answer(open.id, true);
    expect(confirmStore.getState().request).toBeNull();
    expect(await Promise.all([first, second])).toEqual([true, true]);
  });
});

describe("toast time", () => {
  it("stands still under the pointer and runs out after leaving", () => {
    vi.useFakeTimers();
    const done = vi.fn();
    const timer = new ToastTimer(5000, done, {
      set: (cb, ms) => setTimeout(cb, ms), clear: (h) => clearTimeout(h as never), now: () => Date.now(),
    });
    vi.advanceTimersByTime(2000);
    timer.pause();
    vi.advanceTimersByTime(3000);
    expect(done).not.toHaveBeenCalled();
    timer.resume();
    vi.advanceTimersByTime(2999);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(done).toHaveBeenCalledTimes(1);
  });
});

describe("dialog focus and the onboarding rule", () => {
  it("wraps Tab inside the dialog", () => {
    const [a, b, c] = [{}, {}, {}] as HTMLElement[];
    const list = [a!, b!, c!];
    expect(tabTarget(list, c!, false)).toBe(a);
    expect(tabTarget(list, a!, true)).toBe(c);
    expect(tabTarget(list, null, false)).toBe(a);
    expect(tabTarget(list, null, true)).toBe(c);
    expect(tabTarget([], null, false)).toBeNull();
  });

  it.each([
    [false, true, "", true],
    [true, true, "", false],
    [false, false, "", false],
    [false, false, "?onboarding=1", true],
    [true, false, "?onboarding=1", false],
  ])("onboarded %s, desktop %s, %j: due %s", (onboarded, desktop, search, due) => {
    expect(onboardingDue(onboarded, desktop, search)).toBe(due);
  });
});
