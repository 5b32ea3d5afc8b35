// Mode flags fixed when the code loads.

import { isDesktopMode } from "../bridge/shellGlobal";

export function isMacText(platform: string | undefined, userAgent: string | undefined): boolean {
  const text = platform || userAgent || "";
  return /Mac|iPhone|iPad/.test(text);
}

export const desktop = isDesktopMode();
export const mac =
  typeof navigator !== "undefined" && isMacText((navigator as Navigator & { platform?: string }).platform, navigator.userAgent);
