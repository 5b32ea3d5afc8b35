// Keyboard reach on every screen, in chromium: shortcuts from every kind of text field, one tab
// stop and arrow keys in every radio group, a visible focus in dialogs and notices, and the
// update banner keeping its height and the focus while it downloads.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { WAIT_MS } from "./serve.mjs";
import { browserSession } from "./session.mjs";

const session = browserSession();
const open = (query = "?fixture=demo", options = {}) => session(query, { reducedMotion: "reduce", wait: ".qm-app", ...options });

// The shortcuts the table marks as working in text fields, with the action each reaches.
const IN_TEXT = [
  ["Control+Alt+KeyO", "options.toggle"],
  ["Control+Comma", "settings.toggle"],
  ["Control+KeyO", "files.add"],
  ["Control+Shift+KeyO", "files.addFolder"],
  ["Control+Enter", "queue.start"],
  ["Control+NumpadEnter", "queue.start"],
  ["Control+Period", "queue.stop"],
];

const radio = (page, group, name) => page.locator(`[data-name="${group}"] [role="radio"]`, { hasText: name });

/** Puts recorders in place of the actions' handlers; the page's hits go to globalThis.hits. */
async function recordActions(page) {
  await page.evaluate((names) => {
    globalThis.hits = [];
    for (const name of names) globalThis.__quillmark.registerAction(name, () => globalThis.hits.push(name));
  }, [...new Set(IN_TEXT.map(([, action]) => action))]);
}

/** Presses every in-text shortcut inside the field; each reaches its action and the field keeps the focus. */
async function pressAllIn(page, field, what) {
  for (const [keys, action] of IN_TEXT) {
    await field.focus();
    await page.evaluate(() => {
      globalThis.hits = [];
    });
    await page.keyboard.press(keys);
    assert.deepEqual(await page.evaluate(() => globalThis.hits), [action], `${keys} in ${what}`);
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, `${keys} in ${what} keeps the focus`);
  }
}

/** Every radio group inside `scope`: one tab stop; an arrow moves to the next choice and checks it. */
async function checkRadioGroups(page, scope) {
  const names = await page.$$eval(`${scope} [role="radiogroup"]`, (groups) => groups.map((g) => g.dataset.name));
  assert.ok(names.length > 0, `radio groups in ${scope}`);
  for (const name of names) {
    assert.ok(name, `every radio group in ${scope} has a name`);
    const group = page.locator(`${scope} [role="radiogroup"][data-name="${name}"]`);
    if ((await group.count()) === 0) continue;  // an earlier choice folded it away
    const facts = await group.evaluate((g) => {
      const radios = [...g.querySelectorAll('[role="radio"]')];
      return {
        stops: radios.filter((r) => r.tabIndex >= 0).length,
        enabled: radios.filter((r) => r.getAttribute("aria-disabled") !== "true").length,
      };
    });
    assert.equal(facts.stops, 1, `${name} has one tab stop`);
    if (facts.enabled < 2) continue;
    const stop = group.locator('[role="radio"][tabindex="0"]');
    const from = await stop.textContent();
    await stop.focus();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((n) => {
      const at = document.activeElement;
      return at?.closest('[role="radiogroup"]')?.dataset.name === n && at.getAttribute("aria-checked") === "true";
    }, name, { timeout: WAIT_MS }).catch(async () => {
      const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 160));
      throw new Error(`${name}: the arrow from ${from} did not move and check (focus on ${at})`);
    });
    assert.notEqual(await page.evaluate(() => document.activeElement.textContent), from, `${name}: the arrow moved`);
    assert.equal(await group.locator('[role="radio"][tabindex="0"]').count(), 1, `${name} keeps one tab stop`);
  }
}

/** The focused element draws a ring. */
const ringShown = (page) =>
  page.evaluate(() => {
    const at = document.activeElement;
    const style = getComputedStyle(at);
    return { name: at.getAttribute("aria-label") ?? at.textContent, ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1 };
  });

/** Tabs through every focusable element of the container; each shows its focus. */
async function checkFocusRings(page, container, count) {
  const seen = new Set();
  for (let i = 0; i < count; i += 1) {
    await page.keyboard.press("Tab");
    const inside = await page.evaluate((sel) => !!document.activeElement?.closest(sel), container);
    assert.ok(inside, `Tab ${i} stays in ${container}`);
    const { name, ring } = await ringShown(page);
    assert.ok(ring, `${name} in ${container} shows its focus`);
    seen.add(name);
  }
  assert.equal(seen.size, count, `every focusable element of ${container} was reached`);
}

const focusableCount = (page, container) =>
  page.$eval(container, (root) =>
    [...root.querySelectorAll("button, input, textarea, [tabindex]")].filter(
      (el) => !el.disabled && el.tabIndex >= 0 && !el.closest("[aria-hidden='true'], [data-hidden]"),
    ).length);

describe("keyboard reach", () => {
  it("Control+Enter in an option's text field commits it and starts the run", async () => {
    const page = await open();
    await page.waitForSelector(".qm-row[data-id]");
    await radio(page, "quality.mode", "Custom").click();
    const value = page.locator('#qm-options [data-name="quality.value"] input');
    await value.fill("90");
    await page.keyboard.press("Control+Enter");
    await page.waitForSelector('[data-control="stop"]');
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.value === 90);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("every in-text shortcut reaches its action from every kind of text field", async () => {
    const page = await open();
    await page.waitForSelector(".qm-row[data-id]");
    await radio(page, "quality.mode", "Custom").click();
    await page.locator("#qm-options .qm-opts__advanced").click();
    await radio(page, "output.mode", "Beside").click();
    const field = (name) => page.locator(`#qm-options [data-name="${name}"] input`);
    await field("output.suffix").waitFor();
    await recordActions(page);
    for (const name of ["quality.value", "quality.target", "image.size", "output.suffix"]) await pressAllIn(page, field(name), name);

    await page.locator(".qm-row[data-id]", { hasText: "portrait.jpg" }).click();
    await page.keyboard.press("Space");
    await page.waitForSelector('.qm-cmp[data-kind="image"]');
    await page.locator('.qm-cmp__quality [role="radio"]', { hasText: "Custom" }).click();
    for (const name of ["qm-cmp__value", "qm-cmp__target"]) await pressAllIn(page, page.locator(`.${name}`), name);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("every radio group on every screen has one tab stop and moves by arrows", async () => {
    const page = await open();
    await page.waitForSelector(".qm-row[data-id]");
    await page.locator("#qm-options .qm-opts__advanced").click();
    await checkRadioGroups(page, ".qm-main");
    await checkRadioGroups(page, "#qm-options");
    await page.keyboard.press("Escape");
    await page.locator('.qm-filter [role="radio"]', { hasText: "All" }).click();

    await page.locator(".qm-row[data-id]", { hasText: "portrait.jpg" }).click();
    await page.keyboard.press("Space");
    await page.waitForSelector('.qm-cmp[data-kind="image"]');
    await page.waitForFunction(() => {
      const shown = [...document.querySelectorAll(".qm-cmp__stage img.qm-cmp__pic")];
      return shown.length === 2 && shown.every((p) => p.complete && p.naturalWidth > 0);
    }, null, { timeout: WAIT_MS });
    await checkRadioGroups(page, ".qm-cmp");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".qm-cmp", { state: "detached" });

    await page.keyboard.press("Control+Comma");
    await page.waitForSelector(".qm-settingspage");
    await checkRadioGroups(page, ".qm-settingspage");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows the focus on every element of the dialogs and notices", async () => {
    const quit = await open("?fixture=busy");
    await quit.waitForSelector('[data-control="stop"]');
    await quit.evaluate(() => globalThis.__quillmark.runAction("app.quit"));
    await quit.locator(".qf-dialog[role='alertdialog']").waitFor();
    await checkFocusRings(quit, ".qf-dialog", await focusableCount(quit, ".qf-dialog"));
    await quit.context().close();

    const onboarding = await open("?onboarding=1");
    await onboarding.locator(".qf-onb").waitFor();
    await checkFocusRings(onboarding, ".qf-onb", await focusableCount(onboarding, ".qf-onb"));
    await onboarding.context().close();

    for (const [query, container] of [["?updater=available", ".qf-update"], ["?support=due", ".qf-notice"]]) {
      const page = await open(query);
      await page.locator(container).waitFor();
      // From the notice's frame, Tab walks its controls in order.
      const count = await focusableCount(page, container);
      await page.locator(container).focus();
      await checkFocusRings(page, container, count);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  });

  it("keeps the update banner's height and the focus in it while the download runs", async () => {
    const page = await open("?updater=available");
    const banner = page.locator(".qf-update");
    await banner.waitFor();
    const before = (await banner.boundingBox()).height;
    await banner.locator("button", { hasText: "Update" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".qf-update__bar").waitFor();
    assert.equal((await banner.boundingBox()).height, before);
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".qf-update")), true);
    await page.keyboard.press("Escape");
    await banner.waitFor({ state: "detached" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
