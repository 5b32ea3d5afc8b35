// The build's split: the entry, one preloaded shared chunk and the schemas load first; the
// browser-mode fake and the diagnostics only on demand.

import { it } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";

const dist = fileURLToPath(new URL("../dist/", import.meta.url));

it("splits the bundle into its named chunks and preloads only the shared ones", async () => {
  const names = (await readdir(`${dist}assets`)).filter((name) => name.endsWith(".js"));
  const base = (name) => name.replace(/-[A-Za-z0-9_-]{8}\.js$/, "");
  for (const chunk of ["index", "ComparePage", "containers", "mock", "diagCompare"]) {
    assert.ok(names.some((name) => base(name) === chunk), `${chunk} in ${names.join(", ")}`);
  }
  const page = await readFile(`${dist}index.html`, "utf8");
  const preloads = [...page.matchAll(/rel="modulepreload"[^>]*href="\/assets\/([^"]+)"/g)].map((m) => base(m[1]));
  assert.ok(preloads.includes("ComparePage") && preloads.includes("containers"), preloads.join(", "));
  for (const lazy of ["mock", "diagCompare", "index"]) assert.ok(!preloads.includes(lazy), `${lazy} preloaded`);
  assert.doesNotMatch(page, /<script>(?!<\/script>)/, "no inline script");
});
