// Recipe patches as the fake takes them: an RFC 7386 merge, the record check, then the value rules.

import { Recipe, type PatchObject, type Recipe as RecipeRecord } from "../../ipc/records";
import { BackendError } from "../types";

export { isPlainObject as isObject, mergePatch } from "../../ipc/mergePatch";
import { isPlainObject as isObject, mergePatch } from "../../ipc/mergePatch";

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

function invalid(message: string): never {
  throw new BackendError("invalid_recipe", message);
}

/** The recipe with the patch merged in, checked; throws the real back end's codes. */
export function applyRecipePatch(recipe: RecipeRecord, patch: unknown, notObject = "a recipe patch must be an object"): RecipeRecord {
  if (!isObject(patch)) throw new BackendError("invalid_args", notObject);
  const parsed = Recipe.safeParse(mergePatch(recipe, patch));
  if (!parsed.success) {
    const issues = parsed.error.issues.map((issue) => `${issue.path.join(".")}: ${issue.message}`);
    throw new BackendError("invalid_args", `recipe: ${issues.join("; ")}`);
  }
  const next = parsed.data;
  const { output, quality, image, video, document, audio } = next;
  if (output.mode === "folder" && output.folder === undefined) invalid("output.folder is required for folder mode");
  if (output.folder !== undefined && !output.folder.startsWith("/")) invalid("output.folder must be an absolute path");
  if (utf8Length(output.suffix) > 64 || /[/:\0]/.test(output.suffix)) {
    invalid("output.suffix must be at most 64 characters without / or :");
  }
  if (quality.targetBytes === 0) invalid("quality.targetBytes must be positive");
  if (quality.value !== undefined && (quality.value < 0 || quality.value > 100)) {
    invalid("quality.value must be between 0 and 100");
  }
  if ([image.maxEdge, video.maxHeight, document.maxDpi, audio.bitrateKbps].includes(0)) invalid("size limits must be positive");
  if (video.maxFps !== undefined && video.maxFps <= 0) invalid("video.maxFps must be positive");
  return next;
}

/** The list recipe merged with an override, without checks (the override was checked when set). */
export function effectiveRecipe(recipe: RecipeRecord, override: PatchObject | undefined): RecipeRecord {
  return override ? (mergePatch(recipe, override) as RecipeRecord) : recipe;
}
