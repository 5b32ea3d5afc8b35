// A start-up failure is shown: with the data folder unusable the application shows a dialog with
// the reason, and exits 1 only once the dialog is closed, the same line on standard error.
//
//   node startup_failure_e2e.mjs <quillmark> <work folder> <xdotool>
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { check, children, failures, startDisplay, stopAll, waitFor, workFolder } from "./window_kit.mjs";

const [appPath, workArg, xdotool] = process.argv.slice(2);
if (!appPath || !workArg || !xdotool) {
  console.error("usage: node startup_failure_e2e.mjs <quillmark> <work folder> <xdotool>");
  process.exit(2);
}
const work = workFolder(workArg);
let exitCode = 1;
try {
  const display = await startDisplay();
  // A file where the data folder should be.
  const blocker = path.join(work, "not-a-folder");
  fs.writeFileSync(blocker, "x");
  const env = { ...process.env, DISPLAY: display, QUILLMARK_DATA_DIR: path.join(blocker, "data"),
    NO_AT_BRIDGE: "1" };
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const app = spawn(path.resolve(appPath), [], { env, stdio: ["ignore", "ignore", "pipe"] });
  children.push(app);
  let stderr = "";
  app.stderr.on("data", (d) => { stderr += d; });
  let status = null;
  app.on("exit", (code) => { status = code; });

  const x = (...args) => execFileSync(xdotool, args, { env, encoding: "utf8" }).trim();
  const dialog = await waitFor("the dialog or the exit", () => {
    if (status !== null) return "exited";
    try { return x("search", "--onlyvisible", "--name", "^Quillmark could not start$").split("\n")[0] || null; } catch { return null; }
  });
  check(dialog !== "exited", "a dialog titled \"Quillmark could not start\" is shown");
  check(status === null, "the application waits while the dialog is open", status);
  if (dialog === "exited") throw new Error("no dialog");
  check(stderr.includes("Quillmark could not start: io: "), "the reason is on standard error", stderr);
  // No window manager runs: the dialog is focused by hand, then its button answers Return.
  x("windowfocus", "--sync", dialog);
  x("key", "Return");
  await waitFor("the exit", () => status !== null);
  check(status === 1, "it exits 1 once the dialog is closed", status);
  exitCode = failures() ? 1 : 0;
} catch (e) {
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  stopAll();
}
process.exit(exitCode);
