// The settings page, the update banner and the support notice in browser mode, in chromium.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ARTEFACTS, WAIT_MS } from "./serve.mjs";
import { browserSession } from "./session.mjs";

const session = browserSession();
const open = (query, options = {}) => session(query, { wait: ".qm-app", ...options });


const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("quillmark:settings") ?? "{}"));
const radio = (page, group, name) => page.locator(`.qm-settingspage [data-name="${group}"] [role="radio"]`, { hasText: name });

describe("settings page", () => {
  it("writes each row's setting; Motion Off stores reduced motion on", async () => {
    const page = await open("?fixture=demo");
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector(".qm-settingspage");
    await radio(page, "settings.motion", "Off").click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("quillmark:settings") ?? "{}").reducedMotion === "on");
    await radio(page, "settings.parallel", "4").click();
    await radio(page, "settings.theme", "Dark").click();
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("quillmark:settings") ?? "{}").theme === "dark");
    assert.equal((await stored(page)).parallel, 4);
    await radio(page, "settings.keepDates", "Off").click();
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.output.keepDates === false);
    assert.match(await page.locator('[data-control="engines"]').textContent(), /ffmpeg/);
    await page.screenshot({ path: `${ARTEFACTS}settings.png` });
    await page.locator('[data-control="tutorial"]').click();
    await page.locator(".qf-onb").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".qf-onb").waitFor({ state: "detached" });
    assert.notEqual((await stored(page)).onboarded, true);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".qm-settingspage", { state: "detached" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows the address's language as chosen, and choosing English switches the page", async () => {
    const first = await open("");
    await first.evaluate(() => localStorage.setItem("quillmark:settings", JSON.stringify({ locale: "en" })));
    await first.goto(first.url().replace(/\?.*$/, "") + "?lang=zh-Hans");
    await first.waitForSelector(".qm-app");
    assert.equal(await first.evaluate(() => document.documentElement.lang), "zh-Hans");
    await first.keyboard.press("Control+Comma");
    await first.waitForSelector(".qm-settingspage");
    const checked = () => first.locator('.qm-settingspage [data-name="settings.language"] [aria-checked="true"]').textContent();
    assert.equal(await checked(), "简体中文");
    await radio(first, "settings.language", "English").click();
    await first.waitForFunction(() => document.documentElement.lang === "en");
    assert.equal(await checked(), "English");
    assert.equal((await stored(first)).locale, "en");
    assert.deepEqual(first.errors, []);
    await first.context().close();
  });

  it("fails a download after 40 % and offers the update again", async () => {
    const page = await open("?updater=downloadFail");
    const banner = page.locator(".qf-update");
    await banner.waitFor();
    assert.match(await banner.locator(".qf-update__title").textContent(), /^New version /);
    await page.evaluate(() => {
      globalThis.seenPercents = [];
      new MutationObserver(() => {
        const pct = document.querySelector(".qf-update__pct")?.textContent;
        if (pct && globalThis.seenPercents.at(-1) !== pct) globalThis.seenPercents.push(pct);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await banner.locator("button", { hasText: "Update" }).click();
    await page.waitForFunction(() => document.querySelector(".qf-update__status")?.textContent === "Couldn’t download the update", null, { timeout: WAIT_MS });
    assert.equal(await banner.locator("button", { hasText: "Update" }).count(), 1);
    assert.deepEqual((await page.evaluate(() => globalThis.seenPercents)).slice(-2), ["30%", "40%"]);
    await page.screenshot({ path: `${ARTEFACTS}update-failed.png` });
    assert.equal(await page.locator(".qf-notice").count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows the support notice once start-up settles, never after an update banner", async () => {
    const page = await open("?support=due");
    const notice = page.locator(".qf-notice");
    await notice.waitFor();
    await notice.locator("button", { hasText: "Support" }).click();
    await notice.waitFor({ state: "detached" });
    await page.context().close();

    const both = await open("?support=due&updater=available");
    await both.locator(".qf-update").waitFor();
    await both.locator(".qf-update button[aria-label='Close']").click();
    // The banner's exit is the page's answer to the close: a notice would enter in that render.
    await both.locator(".qf-update").waitFor({ state: "detached" });
    await both.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.equal(await both.locator(".qf-notice").count(), 0);
    assert.deepEqual(both.errors, []);
    await both.context().close();
  });

  it("lays out settings and the banner in Chinese", async () => {
    const page = await open("?lang=zh-Hans&updater=available", { viewport: { width: 800, height: 520 } });
    await page.locator(".qf-update").waitFor();
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector(".qm-settingspage");
    await page.screenshot({ path: `${ARTEFACTS}settings-zh.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
