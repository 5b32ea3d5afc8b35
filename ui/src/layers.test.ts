// The page's folders form layers: a file imports only from its own folder, from folders of its
// rank (never in a circle) and from lower ranks. This reads every import of every file here.
import { describe, expect, it } from "vitest";

const ROOT = "(root)";

/** Folder under src/ -> rank; files directly in src/ (the entry and its start-up) are on top. */
const RANKS: Readonly<Record<string, number>> = {
  ipc: 0, // wire records and tables
  style: 0,
  bridge: 1, // the desktop shell's interface
  backend: 2, // the back-end client, its commands and the browser-mode fake
  settings: 3, // the settings record and its store
  testing: 3, // fakes for tests
  i18n: 4, // texts, formats and the current locale
  controls: 4, // actions, key bindings, the popup menu, clipboard, platform
  stores: 5, // the page's state and the settings' effects
  options: 6, // features, each above those it uses
  list: 7,
  dialogs: 8,
  compare: 8,
  run: 9,
  menus: 9,
  update: 10,
  frame: 11, // the frame and the settings view
  [ROOT]: 12, // main.tsx, start-up
};

interface Violation {
  file: string;
  import: string;
}

const IMPORT = /(?:^|[\s;])(?:import|export)\b(?:[^;"'`]*?\bfrom)?\s*\(?\s*["']([^"']+)["']/g;

/** The relative imports of one file's text. */
function importsOf(text: string): string[] {
  return [...text.matchAll(IMPORT)].map((m) => m[1]!).filter((spec) => spec.startsWith("."));
}

/** `from` joined with a relative `spec`, or null when it leaves the folder the paths start in. */
function resolve(from: string, spec: string): string | null {
  const parts = from.split("/").slice(0, -1);
  for (const part of spec.split("?")[0]!.split("/")) {
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else if (part !== ".") parts.push(part);
  }
  return parts.join("/");
}

const layerOf = (path: string) => (path.includes("/") ? path.slice(0, path.indexOf("/")) : ROOT);

/**
 * Every import in `files` (path under src/ -> text) that runs upward, or sideways in a circle
 * between two folders of one rank, or out of or into a folder the table does not know.
 */
function checkLayers(files: Readonly<Record<string, string>>): Violation[] {
  const out: Violation[] = [];
  const sideways = new Map<string, Violation>(); // "from>to" -> first example
  for (const [file, text] of Object.entries(files)) {
    const from = layerOf(file);
    const fromRank = RANKS[from];
    if (fromRank === undefined) {
      out.push({ file, import: "(folder not in the layer table)" });
      continue;
    }
    for (const spec of importsOf(text)) {
      const target = resolve(file, spec);
      if (target === null) continue; // outside src/, as the shell's injected script
      const folderIndex = [".ts", ".tsx"].some((ext) => `${target}/index${ext}` in files);
      const to = layerOf(folderIndex ? `${target}/index` : target);
      if (to === from) continue;
      const toRank = RANKS[to];
      if (toRank === undefined || toRank > fromRank) out.push({ file, import: spec });
      else if (toRank === fromRank && !sideways.has(`${from}>${to}`)) sideways.set(`${from}>${to}`, { file, import: spec });
    }
  }
  for (const [edge, example] of sideways) {
    const [from, to] = edge.split(">") as [string, string];
    if (from < to && sideways.has(`${to}>${from}`)) out.push(example);
  }
  return out;
}

const describeAll = (violations: Violation[]) => violations.map((v) => `  ${v.file} -> ${v.import}`).join("\n");

describe("import layers", () => {
  it("every import in src runs downward", () => {
    const sources = import.meta.glob<string>("./**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });
    const files = Object.fromEntries(Object.entries(sources).map(([path, text]) => [path.slice(2), text]));
    expect(Object.keys(files)).toContain("main.tsx");
    expect(Object.keys(files)).toContain("frame/Frame.tsx");
    const violations = checkLayers(files);
    expect(violations, `imports against the layer order:\n${describeAll(violations)}`).toEqual([]);
  });

  it("finds upward, circular and unknown imports", () => {
    const text = describeAll(
      checkLayers({
        "ipc/a.ts": 'import { z } from "zod";\nimport { b } from "./b";\n',
        "list/ok.ts": 'import type { A } from "../stores/app";\nexport { b } from "../ipc/a";\nimport "../style/x.css";\n',
        "stores/up.ts": 'import {\n  one,\n  two,\n} from "../frame/Frame";\n',
        "stores/lazy.ts": 'const m = await import("../menus/leave");\n',
        "main.tsx": 'import { Frame } from "./frame/Frame";\nimport raw from "../shell/inject.js?raw";\n',
        "dialogs/side.ts": 'import { c } from "../compare/c";\n',
        "compare/back.ts": 'import { d } from "../dialogs/side";\n',
        "run/odd.ts": 'import { t } from "../extra/thing";\n',
        "extra/thing.ts": "\n",
        "backend/index.ts": "\n",
        "settings/page.ts": 'import { shell } from "../backend";\n',
        "bridge/up.ts": 'import { shell } from "../backend";\n',
      }),
    );
    expect(text).toContain("stores/up.ts -> ../frame/Frame");
    expect(text).toContain("stores/lazy.ts -> ../menus/leave");
    expect(text).toContain("run/odd.ts -> ../extra/thing");
    expect(text).toContain("extra/thing.ts -> (folder not in the layer table)");
    expect(text).toContain("bridge/up.ts -> ../backend");
    // compare and dialogs share a rank: one direction is fine, both form a circle.
    expect(text).toMatch(/compare\/back\.ts -> \.\.\/dialogs\/side|dialogs\/side\.ts -> \.\.\/compare\/c/);
    expect(text).not.toMatch(/list\/ok|ipc\/a|main\.tsx|settings\/page/);
    expect(text.split("\n")).toHaveLength(6);
  });
});
