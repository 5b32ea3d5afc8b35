// End-to-end test of the desktop window: starts a virtual display, a D-Bus session and
// WebKitWebDriver, lets the driver start the application with automation on, and checks the
// page, its security policy, the bridge, events, navigation, files handed over by a second
// start, and that app_quit, a window close and SIGTERM each end with 0 through the exit sequence.
//
//   node window_e2e.mjs <quillmark executable> <work folder>
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { check, openSession, runChecks, start, startDriver, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg] = process.argv.slice(2);
if (!appPath || !workArg) {
  console.error("usage: node window_e2e.mjs <quillmark> <work folder>");
  process.exit(2);
}
const work = workFolder(workArg);

// A local server that counts requests: anything reaching it got past the page's policy.
const hits = [];
const server = http.createServer((req, res) => {
  hits.push(req.url);
  res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "text/plain" });
  res.end("reached");
});
server.listen(0, "127.0.0.1");
await once(server, "listening");
const outside = `http://127.0.0.1:${server.address().port}`;

await runChecks(work, async () => {
  const { env, wd } = await startDriver(work);
  // The driver starts the application through this wrapper, which keeps its exit status.
  const wrapper = path.join(work, "quillmark-wrapper.sh");
  fs.writeFileSync(wrapper, `#!/bin/sh\nstatus="$1"; shift\n"${path.resolve(appPath)}" "$@"\n` +
    `echo $? > "$status"\n`, { mode: 0o755 });
  const statusFile = (n) => path.join(work, `status-${n}`);
  const exitStatus = (n) => waitFor(`the application's exit status ${n}`, () => {
    try { return fs.readFileSync(statusFile(n), "utf8").trim() || null; } catch { return null; }
  });
  // The exit sequence removes the picture folders; these mark that it ran.
  const dataDir = env.QUILLMARK_DATA_DIR;
  const markPictures = (data) => {
    for (const f of ["preview", "frames"]) fs.mkdirSync(path.join(data, "cache", f), { recursive: true });
  };
  const picturesGone = (data) =>
    !fs.existsSync(path.join(data, "cache", "preview")) && !fs.existsSync(path.join(data, "cache", "frames"));
  const { sid, exec, execAsync, url: pageUrl } = await openSession(wd, wrapper, [statusFile(1), "--automation"]);

  // The page loads in desktop mode and renders into #root.
  const url = await pageUrl();
  check(url === "quillmark://localhost/index.html", "the page comes from the app origin", url);
  const mode = await waitFor("the page to render", () => exec(
    "const r = document.getElementById('root');" +
    "return r && r.children.length > 0 ? {bridge: !!window.__QUILLMARK_SHELL__," +
    " protocol: window.__QUILLMARK_SHELL__ && window.__QUILLMARK_SHELL__.protocol} : null;"));
  check(mode.bridge && mode.protocol === 1, "the page runs in desktop mode", mode);

  // Record policy violations, then try an inline script and a fetch to another origin.
  await exec(`
    const policy = window.__policy = { seen: [], fetched: null };
    document.addEventListener("securitypolicyviolation", (e) => policy.seen.push(e.effectiveDirective));
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.appendChild(s);
    fetch(${JSON.stringify(outside + "/fetch")}).then(() => "reached", (e) => "failed: " + e)
      .then((fetched) => { policy.fetched = fetched; });`);
  const policyNow = () => exec(`return { ...window.__policy, inline: !!window.__inlineRan };`);
  const blocked = await waitFor("the policy's reports", async () => {
    const now = await policyNow();
    const reported = now.seen.includes("connect-src") &&
      (now.seen.includes("script-src-elem") || now.seen.includes("script-src"));
    return now.fetched && reported ? now : null;
  }, 50).catch(policyNow);
  check(!blocked.inline, "an inline script is blocked", blocked);
  check(blocked.fetched.startsWith("failed") && !hits.includes("/fetch"),
    "a fetch to another origin is blocked", blocked);
  check(blocked.seen.includes("script-src-elem") || blocked.seen.includes("script-src"),
    "the policy reports the inline script", blocked.seen);
  check(blocked.seen.includes("connect-src"), "the policy reports the fetch", blocked.seen);

  // A core command round-trips through the bridge.
  const post = (cmd, args) => execAsync(
    "const done = arguments[arguments.length - 1];" +
    "window.__QUILLMARK_SHELL__.post(JSON.stringify({cmd: arguments[0], args: arguments[1]}))" +
    ".then((t) => done(JSON.parse(t)), (e) => done({rejected: String(e)}));", [cmd, args]);
  const recipe = await post("recipe_get", { args: {} });
  check(recipe.ok && typeof recipe.ok === "object" && recipe.ok.quality,
    "recipe_get answers the recipe", recipe);
  const bad = await post("recipe_set", { args: { quality: { mode: "bogus" } } });
  check(bad.err && typeof bad.err.code === "string" && typeof bad.err.message === "string" &&
    Object.keys(bad.err).length === 2, "a failing recipe_set rejects with {code, message}", bad);
  const unknown = await post("Recipe_get", {});
  check(unknown.err && unknown.err.code === "ipc" &&
    unknown.err.message === "command Recipe_get not found",
    "an unknown command rejects with {code: ipc, message}", unknown);

  // The key-value store writes whole JSON files into the data folder; the theme can be set.
  await post("store.load", { path: "settings.json", autoSaveMs: 100 });
  await post("store.set", { path: "settings.json", key: "probe", value: { a: 1 } });
  const saved = await post("store.save", { path: "settings.json" });
  const got = await post("store.get", { path: "settings.json", key: "probe" });
  const onDisk = JSON.parse(fs.readFileSync(path.join(work, "data", "settings.json"), "utf8"));
  check(saved.ok === null && got.ok && got.ok.value.a === 1 && onDisk.probe.a === 1,
    "the store round-trips through its file", { saved, got, onDisk });
  const outsideStore = await post("store.load", { path: "/etc/x.json", autoSaveMs: 0 });
  check(outsideStore.err && outsideStore.err.code === "access_denied",
    "a store outside the data folder is refused", outsideStore);
  const theme = await post("window.set_theme", { theme: "dark" });
  check(theme.ok === null, "the page sets the window theme", theme);

  // Core events reach the page in emit order: scan progress of a large folder, queue state.
  const big = path.join(work, "big");
  for (let d = 0; d < 40; d++) {
    fs.mkdirSync(path.join(big, `d${d}`), { recursive: true });
    for (let f = 0; f < 100; f++) fs.writeFileSync(path.join(big, `d${d}`, `f${f}.txt`), `${d}-${f}`);
  }
  await exec(`
    const shell = window.__QUILLMARK_SHELL__;
    const prev = shell.onEvent;
    window.__seenEvents = [];
    shell.onEvent = (name, payload) => { window.__seenEvents.push([name, payload]); if (prev) prev(name, payload); };`);
  const added = await post("items_add", { args: { paths: [big] } });
  if (added.err && added.err.code === "not_implemented") {
    console.log("skip events: items_add is not available in the core yet");
  } else {
    check(Array.isArray(added.ok), "items_add answers the new items", added.err);
    const scanned = await waitFor("scan progress", async () => {
      const seen = await exec("return window.__seenEvents;");
      return seen.some(([n]) => n === "scan-progress") ? seen : null;
    });
    const scans = scanned.filter(([n]) => n === "scan-progress").map(([, p]) => p.found);
    check(scans.every((v, i) => i === 0 || v >= scans[i - 1]),
      "scan progress arrives in emit order", scans);

    const started = await post("start", { args: {} });
    if (started.err && started.err.code === "not_implemented") {
      console.log("skip queue events: start is not available in the core yet");
    } else {
      const events = await waitFor("the queue to finish", async () => {
        const seen = await exec("return window.__seenEvents;");
        const qs = seen.filter(([n]) => n === "queue-state").map(([, p]) => p);
        const last = qs[qs.length - 1];
        return last && last.running === 0 && last.queued === 0 ? seen : null;
      });
      const states = events.filter(([n]) => n === "queue-state").map(([, p]) => p);
      const finished = states.map((s) => s.done + s.failed + s.skipped + s.cancelled);
      check(finished.every((v, i) => i === 0 || v >= finished[i - 1]),
        "queue states arrive in emit order", finished);
    }
  }

  // Navigation away from the app origin is refused, by script and by the driver.
  // The driver's navigation returns once the shell has decided it, and the shell decides in order,
  // so the script's came first; the page that asked is still the one shown.
  await exec(`window.__stayed = true; location.href = ${JSON.stringify(outside + "/navigate")};`);
  try {
    await wd("POST", `/session/${sid}/url`, { url: `${outside}/driver` });
  } catch { /* the refused load may be reported as an error */ }
  const after = await pageUrl();
  const stayed = await exec("return window.__stayed === true;");
  check(stayed && after.startsWith("quillmark://localhost/") && !hits.includes("/navigate") &&
    !hits.includes("/driver"), "navigation to another origin is refused", { after, hits, stayed });

  // One screenshot of the window as a test artefact.
  const png = await wd("GET", `/session/${sid}/screenshot`);
  const shot = path.join(path.resolve(workArg), "window.png");
  fs.writeFileSync(shot, Buffer.from(png, "base64"));
  console.log(`screenshot: ${shot}`);

  // A second start hands its files (a relative path resolved against its folder) to the
  // running instance, which sends them to the page once the page has taken the pending ones.
  await post("take_pending_open", {});
  fs.writeFileSync(path.join(work, "opened one.png"), "x");
  const second = start(work, path.resolve(appPath), ["opened one.png"], { env, cwd: work });
  const [secondCode] = await once(second, "exit");
  check(secondCode === 0, "a second start hands its files over and ends with 0", secondCode);
  const openEvent = await waitFor("open-paths", async () => {
    const seen = await exec("return window.__seenEvents || [];");
    return seen.find(([n]) => n === "open-paths") || null;
  }, 100);
  check(JSON.stringify(openEvent[1]) === JSON.stringify([path.join(work, "opened one.png")]),
    "the page receives open-paths with the absolute path", openEvent);

  // app_quit ends the application with 0 through the exit sequence.
  markPictures(dataDir);
  await post("app_quit", {}).catch(() => null);  // the window may go before the answer
  check(await exitStatus(1) === "0", "app_quit ends with status 0");
  check(picturesGone(dataDir), "app_quit runs the exit sequence");
  try { await wd("DELETE", `/session/${sid}`); } catch { /* the application is gone */ }

  // Closing the window ends the application the same way.
  const closing = await openSession(wd, wrapper, [statusFile(2), "--automation"]);
  markPictures(dataDir);
  try { await wd("DELETE", `/session/${closing.sid}/window`); } catch { /* closed */ }
  check(await exitStatus(2) === "0", "a window close ends with status 0");
  check(picturesGone(dataDir), "a window close runs the exit sequence");
  await closing.close();

  // SIGTERM ends the application with status 0, through the normal exit path.
  const sigtermData = path.join(work, "data-sigterm");
  markPictures(sigtermData);
  const app = start(work, path.resolve(appPath), [],
    { env: { ...env, QUILLMARK_DATA_DIR: sigtermData } });
  // Ready once the process catches SIGTERM (bit 15 of the caught-signal mask).
  await waitFor("the application to install its signal handlers", () => {
    try {
      const status = fs.readFileSync(`/proc/${app.pid}/status`, "utf8");
      const caught = BigInt("0x" + /SigCgt:\s*([0-9a-f]+)/.exec(status)[1]);
      return (caught >> 14n) & 1n;
    } catch { return false; }
  });
  app.kill("SIGTERM");
  const [code, signal] = await once(app, "exit");
  check(code === 0 && signal === null, "SIGTERM ends the process with status 0", { code, signal });
  check(picturesGone(sigtermData), "SIGTERM runs the exit sequence");

  // A relative data folder is refused before anything is made under it. The reason goes to
  // standard error and into a dialog that waits for the user (startup_failure_e2e closes it);
  // here the process is ended once the reason is written.
  const refused = start(work, path.resolve(appPath), [],
    { env: { ...env, QUILLMARK_DATA_DIR: "relative-data" }, cwd: work });
  const refusedExit = once(refused, "exit");
  let stderrText = "";
  refused.stderr.on("data", (d) => { stderrText += d; });
  await waitFor("the reason on standard error", () => refused.exitCode !== null || stderrText.includes("Quillmark could not start: "));
  if (refused.exitCode === null) refused.kill("SIGTERM");
  const [refusedCode] = await refusedExit;
  check(refusedCode !== 0 && !fs.existsSync(path.join(work, "relative-data")),
    "a relative data folder is refused and leaves nothing behind", refusedCode);
}, () => server.close());
