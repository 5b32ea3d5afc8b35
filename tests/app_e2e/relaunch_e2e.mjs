// End-to-end test of the relaunch under a virtual display and a D-Bus session: from the build
// folder it answers "not_found"; from an install folder laid out with a copy of the built
// application, the successor takes the bus name, and the old instance ends with 0 through the
// exit sequence. Usage: node relaunch_e2e.mjs <quillmark> <work folder>
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, openSession, png, runChecks, startDriver, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg] = process.argv.slice(2);
if (!appPath || !workArg) {
  console.log("usage: node relaunch_e2e.mjs <quillmark> <work folder>");
  process.exit(2);
}
const work = workFolder(workArg);
const appId = "app.quillmark.desktop";

// The install folder: the executable, its desktop entry and its install manifest.
const prefix = path.join(work, "prefix");
const exe = path.join(prefix, "bin", "quillmark");
fs.mkdirSync(path.dirname(exe), { recursive: true });
fs.copyFileSync(path.resolve(appPath), exe);
fs.chmodSync(exe, 0o755);
fs.mkdirSync(path.join(prefix, "share", "applications"), { recursive: true });
fs.writeFileSync(path.join(prefix, "share", "applications", `${appId}.desktop`),
  "[Desktop Entry]\nType=Application\nName=Quillmark\nExec=quillmark %F\n");
fs.mkdirSync(path.join(prefix, "share", "quillmark"), { recursive: true });
fs.writeFileSync(path.join(prefix, "share", "quillmark", "install-manifest"),
  `bin/quillmark\nshare/applications/${appId}.desktop\nshare/quillmark/install-manifest\n`);

// The process that owns the application's bus name, as a pid.
function nameOwnerPid(env) {
  try {
    const owner = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus",
      "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner", appId],
    { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    const unique = /'([^']+)'/.exec(owner)[1];
    const pid = execFileSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus",
      "--object-path", "/org/freedesktop/DBus", "--method",
      "org.freedesktop.DBus.GetConnectionUnixProcessID", unique],
    { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    return Number(/uint32 (\d+)/.exec(pid)[1]);
  } catch {
    return null;
  }
}

// Processes running the install folder's executable.
function instancesOf(file) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try { if (fs.readlinkSync(`/proc/${entry}/exe`) === file) out.push(Number(entry)); } catch { /* gone */ }
  }
  return out;
}

await runChecks(work, async () => {
  // The test engines take 8 s per file, so a run outlasts the relaunch's 5-second wait.
  const { env, wd } = await startDriver(work, { QUILLMARK_FAKE_DELAY_MS: "8000" });
  const wrapper = path.join(work, "quillmark-wrapper.sh");
  fs.writeFileSync(wrapper, `#!/bin/sh\nstatus="$1"; app="$2"; shift 2\n"$app" "$@" &\n` +
    `echo $! > "$status.pid"\nwait $!\necho $? > "$status"\n`, { mode: 0o755 });
  const statusFile = (n) => path.join(work, `status-${n}`);
  const readText = (f) => { try { return fs.readFileSync(f, "utf8").trim() || null; } catch { return null; } };
  const post = (execAsync, cmd, args) => execAsync(
    "const done = arguments[arguments.length - 1];" +
    "window.__QUILLMARK_SHELL__.post(JSON.stringify({cmd: arguments[0], args: arguments[1]}))" +
    ".then((t) => done(JSON.parse(t)), (e) => done({rejected: String(e)}));", [cmd, args]);
  const ready = (exec) => waitFor("the page to render", () => exec(
    "const r = document.getElementById('root'); return !!(r && r.children.length && window.__QUILLMARK_SHELL__);"));

  // From the build folder there is no install folder to start from.
  const built = await openSession(wd, wrapper, [statusFile(1), path.resolve(appPath), "--automation"]);
  await ready(built.exec);
  const refused = await post(built.execAsync, "app_relaunch", {});
  check(refused.err && refused.err.code === "not_found" &&
    refused.err.message === "not running from an install folder",
    "from the build folder app_relaunch answers not_found", refused);
  await post(built.execAsync, "app_quit", {}).catch(() => null);
  await waitFor("the built application to end", () => readText(statusFile(1)));
  await built.close();

  // From the install folder the successor takes over.
  const dataDir = env.QUILLMARK_DATA_DIR;
  const session = await openSession(wd, wrapper,
    [statusFile(2), exe, "--automation", "--fake-engines"]);
  await ready(session.exec);
  const oldPid = Number(await waitFor("the first instance's pid", () => readText(`${statusFile(2)}.pid`)));
  check(nameOwnerPid(env) === oldPid, "the first instance owns the application's name",
    { owner: nameOwnerPid(env), oldPid });

  // A run still busy after 5 s: refused, and nothing is started.
  const picture = path.join(work, "busy.png");
  fs.writeFileSync(picture, png(64, 48, 3));
  const added = await post(session.execAsync, "items_add", { args: { paths: [picture] } });
  const started = await post(session.execAsync, "start", { args: {} });
  check(added.ok && started.ok, "a run starts", { added, started });
  const busy = await post(session.execAsync, "app_relaunch", {});
  check(busy.err && busy.err.code === "io" && busy.err.message === "the run is still stopping",
    "a run busy past 5 s refuses the relaunch", busy);
  check(nameOwnerPid(env) === oldPid && !readText(statusFile(2)) &&
    JSON.stringify(instancesOf(exe)) === JSON.stringify([oldPid]),
    "nothing was started and the first instance runs on", { owner: nameOwnerPid(env), running: instancesOf(exe) });
  await post(session.execAsync, "stop", { args: {} });

  for (const f of ["preview", "frames"]) fs.mkdirSync(path.join(dataDir, "cache", f), { recursive: true });
  await post(session.execAsync, "app_relaunch", {}).catch(() => null);  // the window goes away
  const status = await waitFor("the first instance to end", () => readText(statusFile(2)));
  check(status === "0", "the first instance ends with status 0", status);
  check(!fs.existsSync(path.join(dataDir, "cache", "preview")) &&
    !fs.existsSync(path.join(dataDir, "cache", "frames")), "it ran the exit sequence");
  const newPid = await waitFor("a new owner of the name", () => {
    const pid = nameOwnerPid(env);
    return pid && pid !== oldPid ? pid : null;
  }, 100);
  let newExe = null;
  try { newExe = fs.readlinkSync(`/proc/${newPid}/exe`); } catch { /* gone */ }
  let newArgs = [];
  try { newArgs = fs.readFileSync(`/proc/${newPid}/cmdline`, "utf8").split("\0"); } catch { /* gone */ }
  check(newExe === exe && newArgs.includes("--gapplication-replace"),
    "the successor runs from the install folder with --gapplication-replace", { newExe, newArgs });
  try { process.kill(newPid, "SIGTERM"); } catch { /* gone */ }
  await waitFor("the successor to end", () => !fs.existsSync(`/proc/${newPid}`), 100);
  await session.close();
});
