// The file list's rows in chromium: what the hover buttons leave readable, and a restored row's
// state once the pointer has left it.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { browserSession } from "./session.mjs";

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
    { timeout: 60000 },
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
});
