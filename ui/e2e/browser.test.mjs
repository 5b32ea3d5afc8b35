// The built page in browser mode, driven in Debian's chromium: the fake back end, the list, the
// run controls, menus, keyboard use, themes, motion and the Chinese layout.

import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { ARTEFACTS, WAIT_MS, launch, serveDist } from "./serve.mjs";
import { BUILT_ROW } from "./session.mjs";

let server;
let browser;

before(async () => {
  await mkdir(ARTEFACTS, { recursive: true });
  server = await serveDist();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(query = "", options = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...options });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(server.url + query);
  await page.waitForSelector(".qm-app");
  page.errors = errors;
  return page;
}

const shot = (page, name) => page.screenshot({ path: `${ARTEFACTS}${name}.png` });
const rows = (page) => page.locator(".qm-row[data-id]");
const built = (page) => page.waitForSelector(BUILT_ROW, { state: "attached" });

describe("browser mode", () => {
  it("shows the demo fixture's rows with their labels and reasons", async () => {
    const page = await open("?fixture=demo");
    await page.waitForSelector('.qm-row[data-id="i17"]', { state: "attached" });
    assert.equal(await page.locator(".qm-list").getAttribute("aria-rowcount"), "20");
    const heic = page.locator('.qm-row[data-id="i1"]');
    assert.equal(await heic.locator(".qm-row__caption").textContent(), "HDR photo, left untouched");
    assert.equal(await heic.locator(".qm-row__label").textContent(), "Skipped");
    const hero = rows(page).filter({ hasText: "hero-quill.jpg" });
    assert.equal(await hero.locator(".qm-row__label").textContent(), "Compressed");
    assert.match(await page.locator(".qm-head__label").textContent(), /19 files/i);
    await shot(page, "demo");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("adds made-up files with simulateDrop and runs them to the end", async () => {
    const page = await open();
    assert.equal(await page.locator(".qm-empty h1").textContent(), "Drop files to compress");
    await page.evaluate(() => {
      globalThis.__quillmark.core.speed = 0.15;
      return globalThis.__quillmark.simulateDrop(6);
    });
    await page.waitForSelector('.qm-row[data-id="i6"]', { state: "attached" });
    assert.equal(await rows(page).count(), 6);
    // Every figure the header commits, from here to the end of the run.
    await page.evaluate(() => {
      globalThis.heroSeen = [];
      const record = () => {
        const num = document.querySelector(".qm-hero__num")?.textContent;
        const unit = document.querySelector(".qm-hero__unit")?.textContent;
        if (num !== undefined) globalThis.heroSeen.push([num, unit]);
      };
      new MutationObserver(record).observe(document.querySelector(".qm-compress"), { subtree: true, childList: true, characterData: true });
      // What the run shows while it lasts, recorded as it happens: on a busy machine the made-up
      // run can end before the test looks.
      globalThis.runSeen = { progress: false, stop: false, count: false };
      const running = () => {
        const seen = globalThis.runSeen;
        seen.progress ||= !!document.querySelector('.qm-rule[role="progressbar"]');
        seen.stop ||= !!document.querySelector('[data-control="stop"]');
        seen.count ||= /\d+ of 6/i.test(document.querySelector(".qm-head__label")?.textContent ?? "");
      };
      new MutationObserver(running).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.click('[data-control="start"]');
    await page.waitForFunction(() => globalThis.runSeen.progress && globalThis.runSeen.stop && globalThis.runSeen.count);
    await shot(page, "running");
    await page.waitForSelector('[data-control="start"]', { timeout: WAIT_MS });
    await page.waitForSelector(".qm-rule[role]", { state: "detached" });
    assert.equal(await page.locator(".qm-hero__unit").textContent(), "%");
    await page.waitForFunction(() => /^(\u2212[1-9]\d*|\+\d+)$/.test(document.querySelector(".qm-hero__num")?.textContent ?? ""));
    const percents = (await page.evaluate(() => globalThis.heroSeen)).filter(([, unit]) => unit === "%");
    assert.ok(percents.length > 0);
    for (const [num] of percents) assert.ok(Math.abs(Number(num.replace("\u2212", "-"))) <= 100, `a percent figure of ${num}`);
    assert.match(await page.locator(".qm-head__label").textContent(), /→/);
    assert.match(await page.locator(".qm-statusbar").textContent(), /6 files.*→.*(Saved|\+)/);
    assert.match(await page.locator('[role="status"].qm-sr').textContent(), /^6 files · /);
    await shot(page, "finished");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("opens the row context menu by pointer and by keyboard", async () => {
    const page = await open("?fixture=demo");
    await built(page);
    const row = page.locator('.qm-row[data-id="i3"]');
    await row.click({ button: "right" });
    const menu = page.locator('.qm-menu[role="menu"]');
    await menu.waitFor();
    assert.equal(await menu.getAttribute("aria-label"), "File actions");
    assert.deepEqual(await menu.locator(".qm-menu__item").evaluateAll((items) => items.map((item) => item.dataset.entry)), ["compare", "reveal", "remove"]);
    assert.equal(await row.getAttribute("data-selected"), "");
    await shot(page, "context-menu");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });

    await row.focus();
    await page.keyboard.press("Shift+F10");
    await menu.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.entry), "compare");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    await page.waitForFunction(() => !document.querySelector('.qm-row[data-id="i3"]'));
    await page.context().close();
  });

  it("says why a file failed and copies the error", async () => {
    const page = await open("?fixture=demo");
    const broken = rows(page).filter({ hasText: "broken.mp4" });
    const id = await broken.getAttribute("data-id");
    await page.evaluate((key) => {
      globalThis.__quillmark.core.speed = 0.05;
      return globalThis.__quillmark.backend.start([key]);
    }, id);
    await page.waitForFunction((key) => document.querySelector(`.qm-row[data-id="${key}"]`)?.dataset.status === "failed", id, { timeout: WAIT_MS });
    const caption = broken.locator(".qm-row__caption");
    assert.equal(await caption.textContent(), "Couldn’t process this file");
    assert.match(await caption.getAttribute("title"), /^Couldn’t process this file\nffmpeg exited with status 1: /);
    await broken.click({ button: "right" });
    const menu = page.locator('.qm-menu[role="menu"]');
    await menu.waitFor();
    assert.equal(await menu.locator('[data-entry="copyError"]').textContent(), "Copy error");
    // The copy goes through the page's own copy command, as in the shell's web view.
    await page.evaluate(() => {
      globalThis.copied = null;
      document.addEventListener("copy", (event) => {
        const area = event.target;
        globalThis.copied = area.value?.slice(area.selectionStart, area.selectionEnd) ?? null;
      });
    });
    await menu.locator('[data-entry="copyError"]').click();
    await page.waitForFunction(() => /broken\.mp4: Couldn’t process this file: ffmpeg exited/.test(globalThis.copied ?? ""));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("filters by type", async () => {
    const page = await open("?fixture=demo");
    await page.click('[data-filter="video"]');
    await page.waitForFunction(() => document.querySelectorAll(".qm-row[data-id]").length === 6);
    assert.equal(await page.getAttribute('[data-filter="video"]', "aria-checked"), "true");
    await shot(page, "filter-video");
    await page.click('[data-filter="all"]');
    await page.waitForFunction(() => document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === "20");
    await page.context().close();
  });

  for (const [scheme, accent] of [["light", "#5d85a8"], ["dark", "#9db4c8"]]) {
    it(`uses the accent ${accent} in the ${scheme} theme`, async () => {
      const page = await open("?fixture=demo", { colorScheme: scheme });
      const value = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--signal").trim());
      assert.equal(value, accent);
      await shot(page, `theme-${scheme}`);
      await page.context().close();
    });
  }

  it("runs no transition under reduced motion", async () => {
    const page = await open("?fixture=demo", { reducedMotion: "reduce" });
    await built(page);
    const durations = await page.evaluate(() =>
      [".qm-row", ".qm-rule__fill, .qm-rule", ".qf-btn"].map((selector) => getComputedStyle(document.querySelector(selector)).transitionDuration),
    );
    assert.deepEqual(durations, ["0s", "0s", "0s"]);
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-reduced-motion")), true);
    await page.context().close();
  });

  it("works by keyboard alone", async () => {
    const page = await open("?fixture=demo");
    await page.waitForSelector('.qm-row[data-id="i17"]', { state: "attached" });
    for (let i = 0; i < 20 && !(await page.evaluate(() => document.activeElement?.classList.contains("qm-row"))); i += 1) {
      await page.keyboard.press("Tab");
    }
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.id), "i1");
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(outline, "solid");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Shift+ArrowDown");
    const selected = () => page.locator(".qm-row[data-selected]").evaluateAll((list) => list.map((row) => row.dataset.id));
    assert.deepEqual(await selected(), ["i2", "i3"]);
    await shot(page, "keyboard");
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => !document.querySelector('.qm-row[data-id="i2"]'));
    assert.deepEqual(await selected(), ["i4"]);
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.id), "i4");
    await page.keyboard.press("Control+a");
    assert.equal((await selected()).length, 17);
    await page.keyboard.press("Escape");
    assert.deepEqual(await selected(), []);
    await page.context().close();
  });

  it("fits every bar control in Chinese at 800 × 520", async () => {
    const page = await open("?lang=zh-Hans&fixture=demo", { viewport: { width: 800, height: 520 } });
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-Hans");
    const boxes = await page.locator(".qm-bar__controls > *").evaluateAll((controls) =>
      controls.map((control) => {
        const box = control.getBoundingClientRect();
        return { left: box.left, right: box.right, clipped: control.scrollWidth > control.clientWidth + 1 };
      }),
    );
    assert.ok(boxes.length >= 4);
    for (const box of boxes) {
      assert.ok(box.left >= 0 && box.right <= 800, JSON.stringify(box));
      assert.equal(box.clipped, false);
    }
    assert.equal(await page.locator('[data-control="start"]').textContent(), "开始");
    await shot(page, "zh-800x520");
    await page.context().close();
  });
});
