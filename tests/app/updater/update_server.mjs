// A small HTTPS server for the updater tests: node update_server.mjs <root> <cert> <key>.
// Serves the files under <root> on 127.0.0.1 and prints its port on the first line. Beside a
// served file, markers change the answer once or always:
//   <file>.cut       announce the whole length, send half, drop the connection (marker removed)
//   <file>.slow      send the body in ten pieces over about two seconds
//   <file>.redirect  answer 302 to the address the marker holds
//   <file>.huge      announce one byte over 1 GiB, send the file, drop the connection (removed)
import { createServer } from "node:https";
import { existsSync, readFileSync, rmSync, statSync } from "node:fs";
import { join, normalize } from "node:path";

const [root, cert, key] = process.argv.slice(2);

const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const rel = normalize(decodeURIComponent(new URL(req.url, "https://x").pathname));
  const file = join(root, rel);
  if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
    if (existsSync(file + ".redirect")) {
      res.writeHead(302, { Location: readFileSync(file + ".redirect", "utf8").trim() });
      res.end();
      return;
    }
    res.writeHead(404);
    res.end("not found");
    return;
  }
  const body = readFileSync(file);
  if (existsSync(file + ".cut")) {
    rmSync(file + ".cut");
    res.writeHead(200, { "Content-Length": body.length });
    res.write(body.subarray(0, body.length >> 1), () => setTimeout(() => req.socket.destroy(), 50));
    return;
  }
  if (existsSync(file + ".huge")) {
    rmSync(file + ".huge");
    res.writeHead(200, { "Content-Length": 2 ** 30 + 1 });
    res.write(body, () => setTimeout(() => req.socket.destroy(), 50));
    return;
  }
  res.writeHead(200, { "Content-Length": body.length });
  if (existsSync(file + ".slow")) {
    const step = Math.ceil(body.length / 10);
    let at = 0;
    const next = () => {
      if (at >= body.length) return res.end();
      res.write(body.subarray(at, at + step));
      at += step;
      setTimeout(next, 200);
    };
    next();
    return;
  }
  res.end(body);
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
