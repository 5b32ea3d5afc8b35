// The file list's rows in chromium: what the hover buttons leave readable, a restored row's state
// once the pointer has left it, the pictures of rows scrolled into view, and a big add's rows
// landing without motion.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { WAIT_MS } from "./serve.mjs";
import { BUILT_ROW, browserSession } from "./session.mjs";

const open = browserSession();

/** The demo fixture run to its end, fast. */
async function ranDemo() {
  const page = await open("?fixture=demo");
  await page.waitForSelector('.qm-row[data-id="i3"]', { state: "attached" });
  await page.evaluate(() => {
    globalThis.__quillmark.core.speed = 0.05;
  });
  await page.keyboard.press("Control+Enter");
  await page.waitForFunction(
    () => document.querySelector('.qm-row[data-status="done"]') && !document.querySelector('.qm-row:is([data-status="running"], [data-status="queued"])'),
    null,
    { timeout: WAIT_MS },
  );
  return page;
}

/** For a hovered row: each column's box, whether it is visible, and the buttons' box. */
const layout = (row) =>
  row.evaluate((element) => {
    const box = (node) => {
      const r = node.getBoundingClientRect();
      return { left: r.left, right: r.right, width: r.width };
    };
    const actions = element.querySelector(".qm-row__actions");
    const column = (name) => {
      const node = element.querySelector(`.qm-row__${name}`);
      const inner = name === "state" ? node.firstElementChild ?? node : node;
      return { ...box(inner), visible: getComputedStyle(node).visibility === "visible" };
    };
    return {
      covers: (element.dataset.covers ?? "").split(" ").filter(Boolean),
      actions: { ...box(actions), shown: getComputedStyle(actions).opacity === "1" },
      columns: { state: column("state"), sizes: column("sizes") },
    };
  });

describe("rows with their buttons", () => {
  it("keep every column the buttons do not cover whole and hide the ones they do", async () => {
    const page = await ranDemo();
    const ids = await page.$$eval(".qm-row[data-id]", (rows) => rows.map((row) => row.dataset.id));
    const seen = new Set();
    for (const id of ids) {
      const row = page.locator(`.qm-row[data-id="${id}"]`);
      await row.hover();
      await page.waitForFunction((rowId) => getComputedStyle(document.querySelector(`.qm-row[data-id="${rowId}"] .qm-row__actions`)).opacity === "1", id);
      const { covers, actions, columns } = await layout(row);
      seen.add(covers.join(" "));
      for (const [name, column] of Object.entries(columns)) {
        if (covers.includes(name)) {
          assert.equal(column.visible, false, `${id}: the covered ${name} is hidden`);
        } else {
          assert.equal(column.visible, true, `${id}: ${name} shows`);
          if (column.width > 0) assert.ok(column.right <= actions.left, `${id}: ${name} ends at ${column.right}, the buttons start at ${actions.left}`);
        }
      }
    }
    // Both cases met: the state alone, and the state with the sizes.
    assert.ok(seen.has("state") && seen.has("state sizes"), [...seen].join(", "));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("show a restored row's state on the selected row once the pointer has left", async () => {
    const page = await ranDemo();
    const id = await page.$eval('.qm-row[data-status="done"][data-id]', (row) => row.dataset.id);
    const row = page.locator(`.qm-row[data-id="${id}"]`);
    await row.click();
    await row.locator('[data-action="restore"]').click();
    await page.waitForFunction((rowId) => document.querySelector(`.qm-row[data-id="${rowId}"]`).dataset.status === "skipped", id);
    await page.mouse.move(5, 790);
    await page.waitForFunction((rowId) => {
      const row = document.querySelector(`.qm-row[data-id="${rowId}"]`);
      const state = row.querySelector(".qm-row__state");
      return getComputedStyle(state).visibility === "visible" && getComputedStyle(row.querySelector(".qm-row__actions")).opacity === "0";
    }, id);
    assert.equal(await row.getAttribute("data-selected"), "");
    assert.equal(await row.locator(".qm-row__state").textContent(), "Restored");
    // The keyboard brings the active row's buttons back.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction((rowId) => {
      const row = document.querySelector(`.qm-row[data-id="${rowId}"]`);
      return row.hasAttribute("data-active") && getComputedStyle(row.querySelector(".qm-row__actions")).opacity === "1";
    }, id);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("load the pictures of rows scrolled into view once the list rests", async () => {
    const page = await open();
    await page.waitForSelector(".qm-empty");
    await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 8;
      const files = [];
      for (let i = 0; i < 120; i += 1) {
        const context = canvas.getContext("2d");
        context.fillStyle = `rgb(${i * 2}, 90, 160)`;
        context.fillRect(0, 0, 8, 8);
        const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
        files.push(new File([blob], `p${String(i).padStart(3, "0")}.png`, { type: "image/png" }));
      }
      await globalThis.__quillmark.itemsAddFiles(files);
    });
    await page.waitForFunction(() => document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === "121");
    // The list builds the rows around the screen a few frames after the first ones, at rest:
    // the rows taken as already shown are those of the built list, each with its picture.
    await page.waitForFunction(() => {
      const list = document.querySelector(".qm-list");
      const rows = [...list.querySelectorAll(".qm-row[data-id]")];
      return !list.hasAttribute("aria-busy") && rows.length > 0 && rows.every((row) => row.querySelector(".qm-row__thumb[data-image]"));
    });
    // Scrolled a little every frame: the rows that come into view show their glyph meanwhile.
    // A frame that came later than the rest delay after the last scroll (a slow machine) may
    // have let the list rest: the rows shown then count as seen before.
    const during = await page.evaluate(() => new Promise((resolve) => {
      const list = document.querySelector(".qm-list");
      const shownIds = () => [...list.querySelectorAll(".qm-row[data-id]")].map((row) => row.dataset.id);
      let before = new Set(shownIds());
      const seen = { fresh: 0, pictures: 0 };
      let frame = 0;
      let scrolledAt = performance.now();
      const step = () => {
        if (performance.now() - scrolledAt >= 120) {
          before = new Set(shownIds());
        } else {
          for (const row of list.querySelectorAll(".qm-row[data-id]")) {
            if (before.has(row.dataset.id)) continue;
            seen.fresh += 1;
            if (row.querySelector(".qm-row__thumb img")) seen.pictures += 1;
          }
        }
        if (frame === 40) return resolve(seen);
        list.scrollTop = ((frame + 1) / 40) * (list.scrollHeight - list.clientHeight);
        scrolledAt = performance.now();
        frame += 1;
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    }));
    assert.ok(during.fresh > 0, "rows came into view");
    assert.equal(during.pictures, 0);
    // Scrolled, the rows sit in the page in their slots' order; the grid hands assistive
    // technologies every rendered row, in the list's order.
    const order = await page.evaluate(() => {
      const list = document.querySelector(".qm-list");
      const owned = list.getAttribute("aria-owns").split(" ").map((id) => document.getElementById(id));
      return {
        owned: owned.map((row) => Number(row?.getAttribute("aria-rowindex"))),
        rendered: [...list.querySelectorAll('.qm-row[role="row"]')].map((row) => Number(row.getAttribute("aria-rowindex"))),
      };
    });
    assert.deepEqual(order.owned, [...order.rendered].sort((a, b) => a - b));
    // At rest, every image row on screen loads its picture.
    await page.waitForFunction(() => {
      const list = document.querySelector(".qm-list").getBoundingClientRect();
      const shown = [...document.querySelectorAll(".qm-row[data-id]")].filter((row) => {
        const box = row.getBoundingClientRect();
        return box.bottom > list.top && box.top < list.bottom;
      });
      return shown.length > 0 && shown.every((row) => row.querySelector(".qm-row__thumb[data-image] img"));
    });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it("land a big add without motion, which returns once the add is over", async () => {
    const page = await open();
    await page.waitForSelector(".qm-empty");
    // The fake core's batches wait for the test: it lets two of the six land, then the rest.
    await page.evaluate(() => {
      const clock = globalThis.__quillmark.core.clock;
      const held = [];
      globalThis.__heldDrop = { clock, held, setTimeout: clock.setTimeout };
      clock.setTimeout = (run) => held.push(run);
      globalThis.__drop = globalThis.__quillmark.simulateDrop(600);
    });
    const release = () => page.evaluate(() => globalThis.__heldDrop.held.shift()?.());
    for (let batch = 0; batch < 2; batch += 1) {
      await page.waitForFunction(() => globalThis.__heldDrop.held.length > 0);
      await release();
    }
    // The rows of the first batches are built while the rest wait.
    const shown = () => page.evaluate(() => {
      const row = document.querySelector(".qm-row[data-id]");
      const head = document.querySelector(".qm-head");
      return {
        still: document.documentElement.hasAttribute("data-still"),
        transition: row ? getComputedStyle(row).transitionDuration : null,
        head: head ? getComputedStyle(head).opacity : null,
      };
    });
    await page.waitForSelector(BUILT_ROW, { state: "attached" });
    assert.deepEqual(await shown(), { still: true, transition: "0s", head: "1" });
    await page.evaluate(async () => {
      const { clock, held, setTimeout } = globalThis.__heldDrop;
      clock.setTimeout = setTimeout;
      while (held.length > 0) held.shift()();
      await globalThis.__drop;
    });
    await page.waitForFunction(() => document.querySelector(".qm-list")?.getAttribute("aria-rowcount") === "601");
    await page.waitForFunction(() => !document.documentElement.hasAttribute("data-still"));
    const after = await shown();
    assert.notEqual(after.transition, "0s");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
