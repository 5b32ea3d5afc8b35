// The compare page's stage while its pictures are on their way, and for a row that failed: the
// original with the failure's words instead of an empty half.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { ARTEFACTS, WAIT_MS } from "./serve.mjs";
import { BUILT_ROW, browserSession } from "./session.mjs";

const session = browserSession();
const open = () => session("?fixture=demo", { reducedMotion: "reduce", wait: BUILT_ROW });
const row = (page, name) => page.locator(".qm-row[data-id]", { hasText: name });
const shownPictures = (page, n) =>
  page.waitForFunction((count) => {
    const shown = [...document.querySelectorAll(".qm-cmp__stage img.qm-cmp__pic")];
    return shown.length === count && shown.every((p) => p.complete && p.naturalWidth > 0);
  }, n, { timeout: WAIT_MS });

describe("compare stage states", () => {
  it("says it is loading while either picture is on its way, and stops once both show", async () => {
    const page = await open();
    // The original's address is held back until the test lets it go.
    await page.evaluate(() => {
      const backend = globalThis.__quillmark.backend;
      const plain = backend.pictureUrl;
      globalThis.releaseOriginal = null;
      const held = new Promise((resolve) => {
        globalThis.releaseOriginal = resolve;
      });
      backend.pictureUrl = async (item, side, version) => {
        if (side === "original") await held;
        return plain(item, side, version);
      };
    });
    await row(page, "portrait.jpg").click();
    await page.keyboard.press("Space");
    await page.waitForSelector(".qm-cmp__stage[aria-busy='true'] .qm-cmp__loading");
    assert.equal(await page.locator(".qm-cmp__loading").textContent(), "Loading…");
    await page.screenshot({ path: `${ARTEFACTS}compare-loading.png` });
    // The trial preview arrives first; the stage still waits for the original.
    await shownPictures(page, 1);
    assert.equal(await page.locator(".qm-cmp__loading").count(), 1);
    await page.evaluate(() => globalThis.releaseOriginal());
    await shownPictures(page, 2);
    await page.waitForSelector(".qm-cmp__status", { state: "detached" });
    assert.equal(await page.locator(".qm-cmp__stage").getAttribute("aria-busy"), null);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("shows a failed row's original and why it has no compressed side", async () => {
    const page = await open();
    await page.evaluate(() => {
      const { core, backend } = globalThis.__quillmark;
      for (const file of core.files.values()) if (file.path.endsWith("portrait.jpg")) file.behaviour = { outcome: "fail" };
      core.speed = 0.05;
      backend.previewEncode = async () => {
        throw new Error("decoder refused the file");
      };
    });
    await page.keyboard.press("Control+Enter");
    const failed = row(page, "portrait.jpg");
    await page.waitForFunction(() => [...document.querySelectorAll(".qm-row[data-id]")]
      .some((r) => r.textContent.includes("portrait.jpg") && r.dataset.status === "failed"), null, { timeout: WAIT_MS });
    // The row offers Compare as an image with a plan does; the page opens on it.
    await failed.hover();
    await failed.locator('[data-action="compare"]').click();
    await page.waitForSelector('.qm-cmp[data-kind="image"]');
    await shownPictures(page, 1);
    await page.waitForSelector('.qm-cmp__note[data-side="compressed"]');
    assert.equal(
      await page.locator('.qm-cmp__note[data-side="compressed"]').textContent(),
      "Compressed: Couldn’t process this file: the file could not be decoded",
    );
    assert.equal(await page.locator(".qm-cmp__tag--left").textContent(), "Original");
    assert.equal(await page.locator(".qm-cmp__loading").count(), 0);
    await page.screenshot({ path: `${ARTEFACTS}compare-failed.png` });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
