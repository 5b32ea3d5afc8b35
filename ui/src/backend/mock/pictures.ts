// Pictures drawn in the page: test pictures for full views and video frames, dropped images as
// they are, re-encoded outputs and previews. Everything is null where the page cannot draw.

import type { FileFormat, Item, Recipe } from "../../ipc/records";
import { canvasQuality } from "./preview";

export const canDraw = (): boolean =>
  typeof document !== "undefined" && typeof URL !== "undefined" && typeof URL.createObjectURL === "function";

function canvas(width: number, height: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c;
}

const toBlob = (c: HTMLCanvasElement, type: string, quality: number) =>
  new Promise<Blob | null>((resolve) => c.toBlob(resolve, type, quality));

function fit(width: number, height: number, longest: number): [number, number] {
  const scale = Math.min(1, longest / Math.max(width, height, 1));
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
}

/** The test picture: gradient, grid, rings, a sector star, line pairs, noise and captions. */
function drawTestPicture(c: HTMLCanvasElement, item: Item, shift: number, alpha: boolean): void {
  const g = c.getContext("2d");
  if (!g) return;
  const { width: w, height: h } = c;
  g.clearRect(0, 0, w, h);
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, alpha ? "rgba(40,40,40,0.2)" : "#202020");
  grad.addColorStop(1, alpha ? "rgba(230,230,230,0.9)" : "#e6e6e6");
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  const unit = Math.max(8, Math.round(Math.min(w, h) / 48));
  g.strokeStyle = "rgba(93,133,168,0.35)";
  g.lineWidth = 1;
  for (let x = (shift % unit) - unit; x < w; x += unit) {
    g.beginPath(); g.moveTo(x, 0); g.lineTo(x, h); g.stroke();
  }
  for (let y = 0; y < h; y += unit) {
    g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke();
  }
  const cx = w * 0.3 + (shift % (w * 0.4));
  const cy = h * 0.45;
  const r = Math.min(w, h) * 0.25;
  g.strokeStyle = "#171717";
  for (let ring = r; ring > 2; ring -= unit / 2) {
    g.beginPath(); g.arc(cx, cy, ring, 0, Math.PI * 2); g.stroke();
  }
  g.fillStyle = "#f7f7f7";
  const sx = w * 0.75;
  for (let k = 0; k < 36; k += 2) {
    g.beginPath(); g.moveTo(sx, cy);
    g.arc(sx, cy, r * 0.8, (k * Math.PI) / 18, ((k + 1) * Math.PI) / 18);
    g.closePath(); g.fill();
  }
  g.fillStyle = "#171717";
  for (let k = 0; k < 12; k += 1) g.fillRect(w * 0.05 + k * (k + 2), h * 0.8, k / 2 + 1, h * 0.1);
  let seed = item.size % 9973;
  for (let k = 0; k < 4000; k += 1) {
    seed = (seed * 16807) % 2147483647;
    const v = seed % 256;
    g.fillStyle = `rgb(${v},${v},${v})`;
    g.fillRect(w * 0.55 + (seed % Math.max(1, Math.round(w * 0.4))), h * 0.8 + ((seed >> 8) % Math.max(1, Math.round(h * 0.15))), 2, 2);
  }
  const font = Math.max(10, Math.round(h / 40));
  g.font = `${font * 2}px sans-serif`;
  g.fillStyle = "#171717";
  g.fillText(item.name, unit, unit * 2.5);
  g.font = `${font}px sans-serif`;
  const caption = `${item.name} · ${w} × ${h} · line {n} — the quick brown fox jumps over the lazy dog`;
  for (let n = 1; n <= 6; n += 1) g.fillText(caption.replace("{n}", String(n)), unit, unit * 3 + n * font * 1.4);
}

const pictureType = (format: FileFormat, alpha: boolean): string =>
  format === "png" ? "image/png"
  : format === "jpeg" && !alpha ? "image/jpeg"
  : alpha || format === "webp" || format === "avif" || format === "heic" ? "image/webp"
  : "image/jpeg";

async function decode(blob: Blob): Promise<HTMLCanvasElement | null> {
  try {
    const bitmap = await createImageBitmap(blob);
    const c = canvas(bitmap.width, bitmap.height);
    c.getContext("2d")?.drawImage(bitmap, 0, 0);
    bitmap.close();
    return c;
  } catch {
    return null;
  }
}

export interface Encoded {
  url: string;
  size: number;
}

export class PagePictures {
  private readonly cache = new Map<string, Promise<string | null>>();
  private readonly frames = new Map<string, Promise<string | null>>();
  private readonly previews = new Map<string, string>();
  private readonly keysByItem = new Map<string, string[]>();
  private readonly thumbs = new Map<Blob, string>();

  thumbnail(blob: Blob | undefined): string {
    if (!blob || !canDraw()) return "";
    let url = this.thumbs.get(blob);
    if (!url) this.thumbs.set(blob, (url = URL.createObjectURL(blob)));
    return url;
  }

  /** The source picture of an image item: its dropped file, else a drawn test picture. */
  private async source(item: Item, blob: Blob | undefined): Promise<HTMLCanvasElement | null> {
    if (blob) {
      const decoded = await decode(blob);
      if (decoded) return decoded;
    }
    const alpha = item.info.hasAlpha === true;
    const [w, h] = fit(item.info.width ?? 1600, item.info.height ?? 1200, alpha ? 1600 : 4032);
    const c = canvas(w, h);
    drawTestPicture(c, item, 0, alpha);
    return c;
  }

  original(item: Item, blob: Blob | undefined, version: string): Promise<string | null> {
    if (!canDraw() || item.kind !== "image") return Promise.resolve(null);
    return this.cached(`${item.id}/original/${version}`, async () => {
      if (blob) return URL.createObjectURL(blob);
      const c = await this.source(item, undefined);
      if (!c) return null;
      const out = await toBlob(c, item.info.hasAlpha ? "image/png" : "image/jpeg", 0.95);
      return out ? URL.createObjectURL(out) : null;
    });
  }

  async encode(item: Item, blob: Blob | undefined, format: FileFormat, recipe: Recipe): Promise<Encoded | null> {
    if (!canDraw()) return null;
    const c = await this.source(item, blob);
    if (!c) return null;
    const out = await toBlob(c, pictureType(format, item.info.hasAlpha === true), canvasQuality(recipe));
    return out ? { url: URL.createObjectURL(out), size: out.size } : null;
  }

  output(item: Item, blob: Blob | undefined, format: FileFormat, recipe: Recipe, version: string): Promise<string | null> {
    if (!canDraw() || item.kind !== "image") return Promise.resolve(null);
    return this.cached(`${item.id}/output/${version}`, async () => (await this.encode(item, blob, format, recipe))?.url ?? null);
  }

  frame(item: Item, side: "original" | "output", t: number, version: string): Promise<string | null> {
    if (!canDraw() || item.kind !== "video") return Promise.resolve(null);
    const duration = item.info.durationMs ?? 1;
    const time = Math.round(Math.min(Math.max(0, t), Math.max(0, duration - 1)));
    const key = `${item.id}/${side}/${version}/${time}`;
    const known = this.frames.get(key);
    if (known) return known;
    const made = (async () => {
      const [w, h] = fit(item.info.width ?? 1920, item.info.height ?? 1080, 1920);
      const c = canvas(w, h);
      drawTestPicture(c, item, time / 10, false);
      const g = c.getContext("2d");
      if (g) {
        const stamp = `${Math.floor(time / 60000)}:${String(Math.floor(time / 1000) % 60).padStart(2, "0")}.${String(time % 1000).padStart(3, "0")}`;
        g.fillStyle = "rgba(0,0,0,0.7)";
        g.fillRect(w - 220, h - 70, 200, 50);
        g.fillStyle = "#fff";
        g.font = "28px monospace";
        g.fillText(stamp, w - 205, h - 35);
      }
      const out = await toBlob(c, "image/jpeg", side === "original" ? 0.92 : 0.3);
      return out ? URL.createObjectURL(out) : null;
    })();
    this.frames.set(key, made);
    while (this.frames.size > 48) {
      const oldest = this.frames.keys().next().value as string;
      void this.frames.get(oldest)?.then((url) => url && URL.revokeObjectURL(url));
      this.frames.delete(oldest);
    }
    return made;
  }

  keepPreview(itemId: string, key: string, url: string): void {
    this.previews.set(key, url);
    const keys = [...(this.keysByItem.get(itemId) ?? []), key];
    while (keys.length > 4) {
      const old = keys.shift()!;
      const oldUrl = this.previews.get(old);
      if (oldUrl && !this.isCachedUrl(oldUrl)) URL.revokeObjectURL(oldUrl);
      this.previews.delete(old);
    }
    this.keysByItem.set(itemId, keys);
  }

  preview(key: string): string | null {
    return this.previews.get(key) ?? null;
  }

  private isCachedUrl(url: string): boolean {
    return [...this.thumbs.values()].includes(url);
  }

  private cached(key: string, make: () => Promise<string | null>): Promise<string | null> {
    let entry = this.cache.get(key);
    if (!entry) this.cache.set(key, (entry = make()));
    return entry;
  }
}
