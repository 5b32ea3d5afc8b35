// The compare page in browser mode, in chromium: opening by Space, trial previews, Apply, the
// divider and zoom keys, Escape back to the row, and the video page's steps.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ARTEFACTS, WAIT_MS } from "./serve.mjs";
import { BUILT_ROW, browserSession } from "./session.mjs";

const session = browserSession();
const open = (query = "?fixture=demo", options = {}) => session(query, { reducedMotion: "reduce", wait: BUILT_ROW, ...options });


const row = (page, name) => page.locator(".qm-row[data-id]", { hasText: name });
const pictures = (page) => page.locator(".qm-cmp__stage img.qm-cmp__pic");
const decoded = (page, n) =>
  page.waitForFunction((count) => {
    const shown = [...document.querySelectorAll(".qm-cmp__stage img.qm-cmp__pic")];
    return shown.length === count && shown.every((p) => p.complete && p.naturalWidth > 0);
  }, n, { timeout: WAIT_MS });

describe("compare page", () => {
  it("opens by Space, previews quality edits once, applies and closes with the focus back", async () => {
    const page = await open();
    const portrait = row(page, "portrait.jpg");
    const id = await portrait.getAttribute("data-id");
    await portrait.click();
    await page.evaluate(() => {
      const backend = globalThis.__quillmark.backend;
      const plain = backend.previewEncode;
      globalThis.previewCalls = [];
      backend.previewEncode = (item, patch) => {
        globalThis.previewCalls.push(patch);
        return plain(item, patch);
      };
    });
    // Every zoom preset the page shows, from its first render on.
    await page.evaluate(() => {
      globalThis.zoomSeen = [];
      new MutationObserver(() => {
        const shown = document.querySelector('[data-name="compare.zoom"] [aria-checked="true"]')?.textContent ?? "none";
        if (document.querySelector(".qm-cmp") && globalThis.zoomSeen.at(-1) !== shown) globalThis.zoomSeen.push(shown);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-checked"] });
    });
    await page.keyboard.press("Space");
    await page.waitForSelector('.qm-cmp[data-kind="image"]');
    await decoded(page, 2);
    assert.deepEqual(await page.evaluate(() => globalThis.zoomSeen), ["Fit"]);
    assert.equal(await page.locator(".qm-cmp__tag--left").textContent(), "Original");
    assert.equal(await page.locator(".qm-cmp__back").getAttribute("title"), "Back to list  Esc");
    assert.match(await page.locator(".qm-statusbar").textContent(), /Original 5\.4 MB.*Compressed/);

    const quality = page.locator('.qm-cmp__quality [role="radio"]');
    await quality.filter({ hasText: "Custom" }).click();
    // Three edits within one task, as a quick typist's would fall within the delay.
    await page.evaluate(() => {
      const input = document.querySelector(".qm-cmp__target");
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      for (const text of ["7", "70", "700"]) {
        setter.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    // Settled: the delayed request went out and no edit waits for its delay any more.
    await page.waitForFunction(() => globalThis.previewCalls.length >= 2 &&
      document.querySelector(".qm-cmp__quality")?.getAttribute("aria-busy") === "false");
    const calls = await page.evaluate(() => globalThis.previewCalls);
    assert.deepEqual(calls.at(-1), { quality: { mode: "custom", targetBytes: 700000, value: null } });
    assert.equal(calls.filter((c) => typeof c.quality?.targetBytes === "number").length, 1, JSON.stringify(calls));

    await page.locator(".qm-cmp__quality button", { hasText: "Apply" }).click();
    await page.waitForFunction((key) => globalThis.__quillmark.core.overrides.get(key)?.quality?.targetBytes === 700000, id);

    // Divider drag and the zoom keys.
    const stage = page.locator(".qm-cmp__stage");
    const box = await stage.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const moved = await page.locator(".qm-cmp__divider").evaluate((el) => el.style.transform);
    assert.match(moved, /translateX\((\d+(\.\d+)?)px\)/);
    assert.ok(Math.abs(Number(/([\d.]+)px/.exec(moved)[1]) - box.width * 0.25) < 2, moved);
    await page.keyboard.press("1");
    await page.waitForFunction(() => document.querySelector('[data-name="compare.zoom"] [aria-checked="true"]')?.textContent === "100%");
    await page.keyboard.press("0");
    await page.waitForFunction(() => document.querySelector('[data-name="compare.zoom"] [aria-checked="true"]')?.textContent === "Fit");
    await page.screenshot({ path: `${ARTEFACTS}compare-image.png` });

    await page.keyboard.press("Escape");
    await page.waitForSelector(".qm-cmp", { state: "detached" });
    await page.waitForFunction((key) => document.activeElement?.closest(".qm-row")?.dataset.id === key, id);
    const probe = await page.evaluate(() => globalThis.__quillmarkCompare.probe());
    assert.equal(probe, null);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("steps a compressed video's frames with comma and full stop", async () => {
    const page = await open();
    const clip = row(page, "timelapse.mp4");
    const id = await clip.getAttribute("data-id");
    await page.evaluate((key) => {
      globalThis.__quillmark.core.speed = 0.05;
      return globalThis.__quillmark.backend.start([key]);
    }, id);
    await page.waitForFunction((key) => globalThis.__quillmark.core.results.get(key)?.state === "done", id, { timeout: WAIT_MS });
    await clip.click();
    await page.keyboard.press("Space");
    await page.waitForSelector('.qm-cmp[data-kind="video"]');
    await decoded(page, 2);
    const time = page.locator(".qm-cmp__time");
    await page.waitForFunction(() => document.querySelector(".qm-cmp__time")?.textContent === "0:04.500 / 0:18.000");
    await page.keyboard.press("Period");
    await page.waitForFunction(() => document.querySelector(".qm-cmp__time")?.textContent.startsWith("0:04.533"));
    await page.keyboard.press("Shift+Comma");
    await page.waitForFunction(() => document.querySelector(".qm-cmp__time")?.textContent.startsWith("0:03.533"));
    assert.match(await time.textContent(), /\/ 0:18\.000$/);
    // The scrubber is drawn by the style, in either theme: a round ink thumb on a hairline, no
    // system slider (whose blue fill gives it away).
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const range = page.locator(".qm-cmp__range");
      assert.equal(await range.evaluate((el) => getComputedStyle(el).height), "24px");
      const shot = (await range.screenshot()).toString("base64");
      const pixels = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext("2d");
        g.drawImage(img, 0, 0);
        const data = g.getImageData(0, 0, img.width, img.height).data;
        const probe = document.createElement("span");
        probe.style.color = getComputedStyle(document.documentElement).getPropertyValue("--ink");
        document.body.append(probe);
        const ink = getComputedStyle(probe).color.match(/\d+/g).map(Number);
        probe.remove();
        let inked = 0;
        let blue = 0;
        for (let i = 0; i < data.length; i += 4) {
          const [r, gr, b] = [data[i], data[i + 1], data[i + 2]];
          if (Math.abs(r - ink[0]) + Math.abs(gr - ink[1]) + Math.abs(b - ink[2]) < 30) inked += 1;
          if (b - r > 60) blue += 1;
        }
        return { inked, blue };
      }, shot);
      assert.ok(pixels.inked >= 60, `${scheme}: ${JSON.stringify(pixels)}`);
      assert.equal(pixels.blue, 0, scheme);
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.screenshot({ path: `${ARTEFACTS}compare-video.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("lays out the compare band in Chinese at 800 by 520", async () => {
    const page = await open("?lang=zh-Hans&fixture=demo", { viewport: { width: 800, height: 520 } });
    await row(page, "portrait.jpg").click();
    await page.keyboard.press("Space");
    await page.waitForSelector(".qm-cmp");
    await decoded(page, 2);
    await page.screenshot({ path: `${ARTEFACTS}compare-zh.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
