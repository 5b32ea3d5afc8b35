// The plan cases the core's planner tests run too (tests/fixtures/plan_cases.json), through the
// fake's planner: each case's item and recipe patch, with no other name taken, give its plan.
import { describe, expect, it } from "vitest";
import type { FileFormat, Item, MediaInfo, Plan } from "../../ipc/records";
import { defaultRecipe, kindOfFormat } from "../../ipc/tables";
import cases from "../../../../tests/fixtures/plan_cases.json";
import { extensionOf } from "./formats";
import { planItem } from "./planner";
import { applyRecipePatch } from "./recipe";

interface PlanCase {
  name: string;
  path: string;
  format: string;
  unsupported?: string;
  marker?: boolean;
  info?: Record<string, unknown>;
  recipe?: Record<string, unknown>;
  forced?: boolean;
  plan: Record<string, unknown>;
}

function caseItem(c: PlanCase): Item {
  const slash = c.path.lastIndexOf("/");
  const name = c.path.slice(slash + 1);
  const format = c.format as FileFormat;
  return {
    id: "i0",
    path: c.path,
    name,
    dir: slash === 0 ? "/" : c.path.slice(0, slash),
    ext: extensionOf(name),
    kind: kindOfFormat(format),
    format,
    size: 1000,
    modifiedAt: 0,
    info: (c.info ?? {}) as MediaInfo,
    ...(c.marker ? { marker: { mode: "smart", score: 90, appVersion: "0.1.0", at: "2026-01-01T00:00:00Z" } } : {}),
    supported: c.unsupported === undefined,
    ...(c.unsupported !== undefined ? { unsupportedReason: c.unsupported as Item["unsupportedReason"] } : {}),
  };
}

describe("shared plan cases", () => {
  it("hold cases", () => expect(cases.length).toBeGreaterThan(0));
  it.each((cases as PlanCase[]).map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const recipe = applyRecipePatch(defaultRecipe(), c.recipe ?? {});
    const plan = planItem(caseItem(c), recipe, c.forced ?? false, { taken: () => false });
    expect(plan).toEqual({ ...c.plan, id: "i0" } as Plan);
  });
});
