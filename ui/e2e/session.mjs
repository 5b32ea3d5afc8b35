// One chromium and one served build per test file, and pages opened on it that collect errors.

import { after, before } from "node:test";
import { mkdir } from "node:fs/promises";
import { ARTEFACTS, WAIT_MS, launch, serveDist } from "./serve.mjs";

// The list builds over a few frames, handing its row elements to other rows as it grows; a
// pointer aimed at a row before then may reach the row drawn there a frame later.
/** A row of a list that has finished building. */
export const BUILT_ROW = ".qm-list:not([aria-busy]) .qm-row[data-id]";

/** Registers the file's before and after hooks; answers the page opener. */
export function browserSession() {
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
  /** A page at the address with `query`, once `wait` shows; `page.errors` holds its script errors. */
  return async function open(query = "", { wait = ".qm-app", ...options } = {}) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...options });
    context.setDefaultTimeout(WAIT_MS);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(server.url + query);
    await page.waitForSelector(wait, { state: "attached" });
    page.errors = errors;
    return page;
  };
}
