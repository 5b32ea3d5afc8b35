// Onboarding, the confirmation dialog and toasts in browser mode, in chromium.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ARTEFACTS, WAIT_MS } from "./serve.mjs";
import { browserSession } from "./session.mjs";

const session = browserSession();
const open = (query, options = {}) => session(query, { reducedMotion: "reduce", wait: ".qm-app", ...options });


const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? "");

describe("dialogs", () => {
  it("walks the onboarding by keyboard with the focus kept inside, and records it", async () => {
    const page = await open("?onboarding=1");
    const dialog = page.locator(".qf-onb");
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute("data-page"), "drop");
    assert.equal(await page.locator(".qm-app").getAttribute("inert"), "");
    assert.equal(await focusedText(page), "Continue");
    assert.deepEqual(await dialog.locator(".qf-onb__keys kbd").allTextContents(), ["Ctrl", "Enter"]);
    await page.keyboard.press("Enter");
    assert.equal(await dialog.getAttribute("data-page"), "quality");
    assert.match(await dialog.textContent(), /4\.8 MB → 2\.1 MB \(−56%\)/);
    for (let i = 0; i < 8; i += 1) {
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => document.activeElement?.closest(".qf-onb") !== null), `tab ${i}`);
    }
    await page.locator(".qf-onb__dot").nth(2).click();
    assert.equal(await dialog.getAttribute("data-page"), "compare");
    await page.screenshot({ path: `${ARTEFACTS}onboarding.png` });
    await page.locator(".qf-onb [data-primary]").focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.locator(".qm-app").getAttribute("inert"), null);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("quillmark:settings") ?? "{}").onboarded === true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("asks before quitting a busy list; Enter on Cancel cancels, Escape too", async () => {
    const page = await open("?fixture=busy");
    await page.waitForSelector('[data-control="stop"]');
    await page.evaluate(() => globalThis.__quillmark.runAction("app.quit"));
    const dialog = page.locator(".qf-dialog[role='alertdialog']");
    await dialog.waitFor();
    assert.equal(await page.locator("#qm-dialog-title").textContent(), "Stop the run and quit?");
    assert.equal(await focusedText(page), "Quit");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedText(page), "Cancel");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.ok(await page.locator('[data-control="stop"]').isVisible());
    await page.evaluate(() => globalThis.__quillmark.runAction("app.quit"));
    await dialog.waitFor();
    await page.screenshot({ path: `${ARTEFACTS}quit-question.png` });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.evaluate(() => globalThis.__quillmark.runAction("app.quit"));
    await page.locator(".qf-dialog button", { hasText: "Quit" }).click();
    await page.waitForSelector('[data-control="start"]', { timeout: WAIT_MS });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows the onboarding in Chinese", async () => {
    const page = await open("?lang=zh-Hans&onboarding=1", { viewport: { width: 800, height: 520 } });
    await page.locator(".qf-onb").waitFor();
    await page.screenshot({ path: `${ARTEFACTS}onboarding-zh.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
