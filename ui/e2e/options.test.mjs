// The options panel in browser mode, in chromium: keyboard use, text fields, the advanced toggle.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ARTEFACTS } from "./serve.mjs";
import { BUILT_ROW, browserSession } from "./session.mjs";

const session = browserSession();
const open = (query = "?fixture=demo", options = {}) => session(query, { reducedMotion: "reduce", wait: BUILT_ROW, ...options });


const recipe = (page) => page.evaluate(() => globalThis.__quillmark.core.recipe);
const override = (page, id) => page.evaluate((key) => globalThis.__quillmark.core.overrides.get(key) ?? null, id);
const radio = (page, group, name) => page.locator(`#qm-options [data-name="${group}"] [role="radio"]`, { hasText: name });

describe("options panel", () => {
  it("is used by keyboard alone: radio arrows, fields with Enter and Escape", async () => {
    const page = await open();
    const panel = page.locator("#qm-options");
    assert.equal(await panel.getAttribute("data-open"), "true");
    assert.equal(await panel.locator("h2").textContent(), "Options");

    await radio(page, "quality.mode", "Smart").focus();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.mode === "smaller");
    assert.equal(await radio(page, "quality.mode", "Smaller").getAttribute("aria-checked"), "true");
    await page.keyboard.press("End");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.mode === "custom");
    await page.keyboard.press("Home");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.mode === "smart");
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.mode === "custom");

    // One tab stop per group: Tab leaves the group for the target field.
    await page.keyboard.press("Tab");
    const target = page.locator('#qm-options [data-name="quality.target"] input');
    assert.equal(await target.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type("1.5");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.targetBytes === 1500000);

    const value = page.locator('#qm-options [data-name="quality.value"] input');
    await value.focus();
    await page.keyboard.type("29");
    assert.equal(await value.getAttribute("aria-invalid"), "true");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    assert.equal(await value.inputValue(), "");
    assert.equal((await recipe(page)).quality.value, undefined);
    await value.focus();
    await page.keyboard.type("90");
    await page.keyboard.press("Tab");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.quality.value === 90);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("edits the overrides of a selection and resets them", async () => {
    const page = await open();
    const hero = page.locator(".qm-row[data-id]", { hasText: "hero-quill.jpg" });
    const id = await hero.getAttribute("data-id");
    await hero.click();
    // The panel follows the selection in a render that may come a frame later.
    await page.locator("#qm-options h2", { hasText: "1 selected" }).waitFor();
    assert.equal(await page.locator("#qm-options h2").textContent(), "1 selected");
    assert.equal(await page.locator('#qm-options [data-name="video.format"]').count(), 0);
    await radio(page, "image.format", "WebP").click();
    await page.waitForFunction((key) => globalThis.__quillmark.core.overrides.get(key)?.image?.format === "webp", id);
    assert.equal((await recipe(page)).image.format, "keep");
    await page.locator("#qm-options .qm-panelhead__reset").click();
    await page.waitForFunction((key) => !globalThis.__quillmark.core.overrides.has(key), id);
    assert.equal(await override(page, id), null);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("moves the rows' estimates with the quality mode", async () => {
    const page = await open();
    const estimate = page.locator(".qm-row[data-id]", { hasText: "portrait.jpg" }).locator(".qm-row__estimate");
    const shown = async () => ((await estimate.count()) > 0 ? await estimate.textContent() : null);
    const smart = await shown();
    assert.notEqual(smart, null);
    await radio(page, "quality.mode", "Smaller").click();
    await page.waitForFunction((before) => {
      const row = Array.from(document.querySelectorAll(".qm-row[data-id]")).find((r) => r.textContent.includes("portrait.jpg"));
      const text = row?.querySelector(".qm-row__estimate")?.textContent ?? null;
      return text !== null && text !== before;
    }, smart);
    await radio(page, "quality.mode", "Lossless").click();
    await estimate.waitFor({ state: "detached" });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows advanced fields on request and keeps a cleared one while open", async () => {
    const page = await open();
    const size = page.locator('#qm-options [data-name="image.size"] input');
    assert.equal(await size.count(), 0);
    await page.locator("#qm-options .qm-opts__advanced").click();
    assert.equal(await page.locator("#qm-options .qm-opts__advanced").textContent(), "Hide advanced");
    // One style for every option label: sentence case, the Size field's too.
    const labels = await page.$$eval("#qm-options .qm-opts__label", (list) =>
      list.map((label) => [label.textContent, getComputedStyle(label).textTransform]));
    assert.ok(labels.some(([text]) => text === "Size"), JSON.stringify(labels));
    for (const [text, transform] of labels) assert.equal(transform, "none", text);
    assert.equal(await page.locator("#qm-options .qf-field .qf-label").count(), 0);
    await size.fill("800");
    await size.press("Enter");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.image.maxEdge === 800);
    await page.locator("#qm-options .qm-opts__advanced").click();
    assert.equal(await size.count(), 1);
    await size.fill("");
    await size.press("Enter");
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.image.maxEdge === undefined);
    assert.equal(await size.count(), 1);
    await radio(page, "output.mode", "Folder").click();
    await page.waitForFunction(() => globalThis.__quillmark.core.recipe.output.folder === "/Users/mock/Compressed");
    assert.equal(await page.locator("#qm-options .qm-opts__path").textContent(), "~/Compressed");
    await page.screenshot({ path: `${ARTEFACTS}options.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("lays out in Chinese at 800 by 520", async () => {
    const page = await open("?lang=zh-Hans&fixture=demo", { viewport: { width: 800, height: 520 } });
    await page.waitForSelector("#qm-options[data-open='true']");
    await page.screenshot({ path: `${ARTEFACTS}options-zh.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
