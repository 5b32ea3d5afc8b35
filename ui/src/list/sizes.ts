// Size and state texts of a row.

import { progressPercent, savedPercent, savedPercentText, sizeText } from "../i18n/format";
import type { Result } from "../ipc/records";

export interface SizesView {
  before: string;
  after?: string;
  estimate?: string;
}

export function sizesView(size: number, result: Result | undefined, estimate: number | null): SizesView {
  if (result?.state === "done" && result.kept === "output" && result.outputSize !== undefined) {
    return { before: sizeText(result.originalSize), after: sizeText(result.outputSize) };
  }
  if (!result && estimate !== null) return { before: sizeText(size), estimate: `≈ ${sizeText(estimate)}` };
  return { before: sizeText(size) };
}

export { progressPercent, savedPercent, savedPercentText };
