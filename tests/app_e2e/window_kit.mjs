// Shared parts of the window tests: a virtual display, a D-Bus session, WebKitWebDriver and a
// session that starts the application, plus the check and wait helpers.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import zlib from "node:zlib";

export const children = [];
let failed = 0;

export function check(cond, what, detail) {
  if (cond) {
    console.log(`ok   ${what}`);
  } else {
    failed++;
    console.log(`FAIL ${what}${detail === undefined ? "" : `: ${JSON.stringify(detail)}`}`);
  }
}
export const failures = () => failed;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` every 100 ms until it answers something truthy. `tries` is how many polls an idle
// machine needs at most; the deadline is five times that and at least two minutes, so a busy
// machine slows a test down but cannot fail it.
export async function waitFor(what, fn, tries = 300) {
  const deadline = Date.now() + Math.min(Math.max(tries * 500, 120000), 900000);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

/** A fresh work folder for one run of a test. */
export function workFolder(workArg) {
  const work = path.resolve(workArg, `run-${process.pid}`);
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  return work;
}

export function start(work, cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  children.push(child);
  const log = fs.createWriteStream(path.join(work, `${path.basename(cmd)}.log`), { flags: "a" });
  child.stdout?.pipe(log);
  child.stderr?.pipe(log);
  return child;
}

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  const { port } = srv.address();
  srv.close();
  return port;
}

// A virtual display; Xvfb writes its free display number to the given descriptor.
export async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  children.push(xvfb);
  let text = "";
  for await (const chunk of xvfb.stdio[3]) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  return `:${text.trim()}`;
}

export async function startSessionBus(env) {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
    { stdio: ["ignore", "pipe", "ignore"], env });
  children.push(bus);
  let text = "";
  for await (const chunk of bus.stdout) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  return text.trim();
}

/** Display, session bus and driver; answers the environment and the driver's call function. */
export async function startDriver(work, extraEnv = {}) {
  const display = await startDisplay();
  const env = { ...process.env, DISPLAY: display, QUILLMARK_DATA_DIR: path.join(work, "data"),
    NO_AT_BRIDGE: "1", ...extraEnv };
  // The first-use introduction has been seen: it would hold the window inert and refuse drops.
  fs.mkdirSync(env.QUILLMARK_DATA_DIR, { recursive: true });
  const settingsFile = path.join(env.QUILLMARK_DATA_DIR, "settings.json");
  if (!fs.existsSync(settingsFile)) fs.writeFileSync(settingsFile, JSON.stringify({ settings: { onboarded: true } }));
  delete env.WAYLAND_DISPLAY;
  env.DBUS_SESSION_BUS_ADDRESS = await startSessionBus(env);
  const port = await freePort();
  start(work, "WebKitWebDriver", [`--port=${port}`], { env });
  const base = `http://127.0.0.1:${port}`;
  async function wd(method, url, body) {
    const res = await fetch(base + url, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }
  await waitFor("the driver", async () => {
    try { return (await fetch(`${base}/status`)).ok; } catch { return false; }
  });
  return { env, wd };
}

/** A driver session that starts the application with these arguments. */
export async function openSession(wd, appPath, args) {
  const session = await wd("POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": {
      binary: path.resolve(appPath), args } } },
  });
  const sid = session.sessionId;
  // The driver answers "timeout" (not "script timeout") when the page has not finished loading
  // within the page-load bound: on a busy machine the first load can take longer, so such a call
  // is made again until the page answers.
  const untilLoaded = async (call) => {
    const deadline = Date.now() + 600000;
    for (;;) {
      try {
        return await call();
      } catch (e) {
        if (!String(e.message).includes('"error":"timeout"') || Date.now() > deadline) throw e;
      }
    }
  };
  const exec = (script, scriptArgs = []) =>
    untilLoaded(() => wd("POST", `/session/${sid}/execute/sync`, { script, args: scriptArgs }));
  const execAsync = (script, scriptArgs = []) =>
    untilLoaded(() => wd("POST", `/session/${sid}/execute/async`, { script, args: scriptArgs }));
  const url = () => untilLoaded(() => wd("GET", `/session/${sid}/url`));
  // Page loads are short: the only navigations the tests ask of the driver are refused ones,
  // which end when this bound passes.
  await wd("POST", `/session/${sid}/timeouts`, { script: 300000, pageLoad: 5000 });
  const screenshot = async (file) => {
    const png = await wd("GET", `/session/${sid}/screenshot`);
    fs.writeFileSync(file, Buffer.from(png, "base64"));
    console.log(`screenshot: ${file}`);
  };
  const close = async () => {
    try { await wd("DELETE", `/session/${sid}`); } catch { /* the driver may close the app */ }
  };
  return { sid, exec, execAsync, url, screenshot, close };
}

export function stopAll() {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill("SIGTERM");
}

// A window script's body, then its end: `cleanup` and every child stopped, then exit 0 with the
// work folder removed when the body ran and every check passed, else 1 with the folder kept.
export async function runChecks(work, body, cleanup = () => {}) {
  let exitCode = 1;
  try {
    await body();
    exitCode = failed === 0 ? 0 : 1;
  } catch (e) {
    console.log(`FAIL ${e.stack || e}`);
  } finally {
    cleanup();
    stopAll();
  }
  if (exitCode === 0) fs.rmSync(work, { recursive: true, force: true });
  else console.log(`logs kept in ${work}`);
  process.exit(exitCode);
}

/** An 8-bit RGB PNG of `raw` (rows, each led by its filter byte), deflated at `level`. */
export function rgbPng(width, height, raw, level) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([Buffer.from(type, "latin1"), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const signature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([signature, chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw, { level })), chunk("IEND", Buffer.alloc(0))]);
}

/** A small RGB PNG stored without compression, so it is a few kilobytes. */
export function png(width, height, seed) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width * 3; x++) raw[y * (width * 3 + 1) + 1 + x] = (x * seed + y * 7) & 255;
  }
  return rgbPng(width, height, raw, 0);
}
