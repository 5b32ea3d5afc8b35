// Stop in chromium: a run of many files stopped while jobs run and wait gives Start back, and a
// stop reply that comes after the run's last event does not bring the running state back.

import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { WAIT_MS } from "./serve.mjs";
import { browserSession } from "./session.mjs";

const open = browserSession();

const barState = () => ({
  start: !!document.querySelector('[data-control="start"]'),
  stop: !!document.querySelector('[data-control="stop"]'),
  waiting: document.querySelectorAll('.qm-row:is([data-status="running"], [data-status="queued"])').length,
});

describe("stop", () => {
  it("gives Start back once the stopped run has ended, whatever order its reply and events come in", async () => {
    const page = await open("", { wait: ".qm-empty" });
    await page.evaluate(() => globalThis.__quillmark.simulateDrop(60));
    await page.waitForSelector(".qm-row[data-id]");
    for (const lateReply of [false, true]) {
      if (lateReply) {
        // The stop's reply, taken before the running jobs end, is answered after their events.
        await page.evaluate(() => {
          const { backend, core } = globalThis.__quillmark;
          const stop = backend.stop.bind(backend);
          backend.stop = async (ids) => {
            const reply = await stop(ids);
            await new Promise((resolve) => {
              const check = () => (core.queueState().running === 0 ? resolve() : setTimeout(check, 10));
              check();
            });
            await new Promise((resolve) => setTimeout(resolve, 50));
            return reply;
          };
        });
      }
      await page.click('[data-control="start"]');
      await page.waitForSelector('.qm-row[data-status="running"]');
      assert.ok((await page.evaluate(barState)).waiting > 1, "jobs wait while one runs");
      await page.click('[data-control="stop"]');
      await page.waitForFunction(() => !!document.querySelector('[data-control="start"]'), null, { timeout: WAIT_MS });
      const after = await page.evaluate(barState);
      assert.deepEqual(after, { start: true, stop: false, waiting: 0 });
    }
    assert.deepEqual(page.errors, []);
  });
});
