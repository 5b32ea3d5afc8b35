/*
 * Runs one trial encode for a request, from the first checks to the stored entry. The item, its
 * effective recipe and its result are copied under the state lock, and the rest works on those
 * copies. A sequence number from the shared picture state then marks the request, both in the
 * cancel-token table and in the key that names its files. Once the engine returns, the token is
 * released and the scratch folder removed before the outcome is read. A kept output becomes a
 * PreviewEncoded entry; a skipped or rejected one leaves an entry that points at the original.
 */
#include "service/preview_encode.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "fs/guarded_calls.h"
#include "jobs/job_context.h"
#include "jobs/job_queue.h"
#include "probe/probe.h"
#include "service/core.h"
#include "service/item_paths.h"
#include "base/json_text.h"
#include "base/merge_patch.h"
#include "model/recipe_patch.h"
#include "service/replan.h"
#include "base/same_path.h"
#include "base/unique_suffix.h"

namespace qm {

namespace {

using json = nlohmann::json;

CoreError images_only() { return core_error(ErrorCode::unsupported, "previews are for images only"); }
CoreError superseded() { return core_error(ErrorCode::cancelled, "a newer request replaced this one"); }

// "alreadyCompressed" -> "AlreadyCompressed".
std::string variant_name(SkipReason reason) {
  std::string name(skip_reason_name(reason));
  // std::toupper is undefined for negative values, hence the cast to unsigned char; an empty name
  // stays empty.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

void remove_if_present(const AllowedRoots& roots, const fs::path& path) {
  // Best effort: a failed lookup counts as absent and a failed removal is ignored, so cleanup does
  // not replace the error the caller is about to return.
  auto exists = guarded_lstat(roots, path.native());
  if (exists.ok() && *exists) (void)guarded_remove_file(roots, path.native());
}

// The request's PreviewTokens entry, released however the request ends.
class TokenRelease {
 public:
  TokenRelease(PreviewTokens& tokens, std::string id, std::uint64_t seq)
      : tokens_(tokens), id_(std::move(id)), seq_(seq) {}
  ~TokenRelease() { release(); }
  // Acts once, so the explicit call after the engine run and the destructor's call on an early
  // return do not release twice.
  void release() {
    if (!done_) preview_token_release(tokens_, id_, seq_);
    done_ = true;
  }

 private:
  // Held by reference, so the table must outlive this object.
  PreviewTokens& tokens_;
  std::string id_;
  std::uint64_t seq_;
  bool done_ = false;
};

struct Copied {
  Item item;
  Recipe recipe;
  std::optional<Result> result;
};

// The request's patch is merged over a copy of the item's stored override, and the result is
// applied to the list recipe. With override {"a": 1, "b": 2} and patch {"b": 3}, the recipe is
// patched with {"a": 1, "b": 3}. The stored override stays as it was.
Expected<Copied> copy_request_state(Core& core, const PreviewArgs& args) {
  std::lock_guard lock(core.state->lock);
  const CoreState& state = core.state->state;
  // This pointer leads into the state's item list and is good only under the lock, which is why
  // the item is returned as a copy.
  const Item* item = find_item(state, args.id);
  if (!item) return core_error(ErrorCode::not_found, "no item " + quote_text(args.id));
  json merged = json::object();
  if (auto it = state.overrides.find(args.id); it != state.overrides.end()) merged = it->second;
  json_merge_patch(merged, args.patch);
  QM_ASSIGN_OR_RETURN(Recipe recipe, apply_recipe_patch(state.recipe, merged));
  std::optional<Result> result;
  if (auto it = state.results.find(args.id); it != state.results.end()) result = it->second;
  return Copied{*item, std::move(recipe), std::move(result)};
}

json reply(const std::string& key, std::uint64_t size, FileFormat format,
           const std::optional<Score>& score) {
  json out{{"key", key}, {"size", size}, {"format", std::string(format_name(format))}};
  if (score) out["score"] = serialize_score(*score);
  return out;
}

}  // namespace

// Worked cases with equal format and no change: 100000 to 95000 bytes saves exactly 5 % and is
// kept; 100000 to 96000 saves 4000 bytes but only 4 % and is dropped; 30000 to 28000 saves over 6
// % but only 2000 bytes and is dropped.
bool preview_output_kept(std::uint64_t original_size, std::uint64_t output_size,
                         bool format_differs, bool changed) {
  if (format_differs || changed) return true;
  // Also keeps the unsigned subtraction below from wrapping when the output is larger.
  if (original_size <= output_size) return false;
  const std::uint64_t saved = original_size - output_size;
  // The products are formed in 128 bits because a 64-bit size times 100 could overflow.
  return saved >= 2048 &&
         static_cast<unsigned __int128>(saved) * 100 >=
             static_cast<unsigned __int128>(original_size) * 5;
}

// A request refused by the checks up to the engine lookup returns before its token is inserted, so
// it does not cancel an earlier trial of the same item.
Expected<json> preview_encode(Core& core, const PreviewArgs& args) {
  if (!args.patch.is_object()) {
    return core_error(ErrorCode::invalid_args, "a preview patch must be an object");
  }
  QM_ASSIGN_OR_RETURN(Copied copied, copy_request_state(core, args));
  const AllowedRoots& roots = *core.roots;

  auto original = resolve_side_path(roots, core.backups, copied.item.path,
                                    copied.result ? &*copied.result : nullptr, "original");
  if (!original) {
    return core_error(ErrorCode::backup_missing, "the original is no longer in the backup store");
  }
  Item item = std::move(copied.item);
  if (!same_path(*original, item.path)) {
    // The listed file is an output: the trial reads the original, so its facts are the
    // original's (format, size, dimensions), not the output's.
    const CancelToken whole;  // an image: no child tool runs
    item = probe_file(roots, core.tools, item.id, original->native(), whole);
  }
  // Tested after the probe above, so that the kind and support of the original decide, not those
  // of the output.
  if (item.kind != FileKind::image || !item.supported) return images_only();

  // No name counts as taken, because the engine is given a path in the preview folder, so no
  // target folder has to be listed.
  const Plan plan =
      plan_item(item, copied.recipe, [](const fs::path&) { return false; }, /*forced=*/true);
  if (plan.action == PlanAction::skip) {
    return core_error(ErrorCode::unsupported,
                      "this image is not compressed (" +
                          variant_name(plan.skip_reason.value_or(SkipReason::unsupported)) + ")");
  }
  if (plan.engine != "image") return images_only();
  SharedEngine engine = engine_lookup(core, "image");
  if (!engine) return core_error(ErrorCode::engine_missing, "no image engine in this build");

  PictureState& pictures = *core.pictures;
  const std::uint64_t seq = pictures.preview_sequence.fetch_add(1);
  // The flag is shared between this call and the token table, which lets a newer request set it
  // while the engine runs here.
  SharedCancelToken flag = make_cancel_token();
  (void)preview_token_insert(pictures.preview_tokens, item.id, seq, flag);  // cancels the older
  // Created right after the insert, so that a return such as a failed folder creation below still
  // releases the entry.
  TokenRelease token(pictures.preview_tokens, item.id, seq);

  QM_TRY(guarded_create_dir_all(roots, pictures.preview_folder.native()));
  const std::string key = preview_key(seq, unique_suffix());
  // The extension follows the plan, but the engine reports its own output path and format, and
  // those are what the entry uses.
  const fs::path out = pictures.preview_folder / (key + "." + plan.target_ext);
  const fs::path scratch = pictures.preview_folder / (key + ".scratch");

  // Reports of a trial encode go nowhere: a queue of its own with no event sink.
  auto silent_queue = std::make_shared<JobQueue>(JobEnvironment{}, 1);
  ProgressReporter progress(silent_queue, item.id, std::chrono::steady_clock::now());
  std::optional<EngineOutcome> outcome;
  std::string panic;  // what an engine that threw said
  // A standard exception becomes an empty outcome, so the token release and file cleanup below
  // still run before the error is returned.
  try {
    JobContext ctx{item, plan, copied.recipe, out, scratch, *flag, progress, roots, core.tools};
    outcome = engine->compress(ctx);
  } catch (const std::exception& e) {
    panic = e.what();
  }

  token.release();
  if (auto meta = guarded_lstat_entry(roots, scratch.native());
      meta.ok() && meta->type == FileType::kDirectory) {
    (void)guarded_remove_dir_all(roots, scratch.native());
  }
  // Tested before the outcome, so a superseded request answers "cancelled" even if its engine
  // finished, failed or threw.
  if (flag->is_cancelled()) {
    remove_if_present(roots, out);
    return superseded();
  }
  if (!outcome) {
    remove_if_present(roots, out);
    std::string message = "the image engine panicked";
    if (!panic.empty()) message += ": " + panic;
    std::fprintf(stderr, "[quillmark] preview: %s\n", message.c_str());
    return core_error(ErrorCode::engine_panic, std::move(message));
  }

  // Entry and answer start out describing the original and are replaced together, only when an
  // output is kept. `item` holds the original's facts by now, so the size and format match the
  // path.
  PreviewEntry entry = PreviewOriginal{*original, item.format};
  json answer = reply(key, item.size, item.format, std::nullopt);
  if (std::holds_alternative<EngineCancelled>(*outcome)) {
    remove_if_present(roots, out);
    return superseded();
  }
  if (auto* failed = std::get_if<EngineFailed>(&*outcome)) {
    remove_if_present(roots, out);
    return failed->error;
  }
  // A skip is not an error: it falls through, and the original is stored and reported under the
  // new key.
  if (std::holds_alternative<EngineSkipped>(*outcome)) remove_if_present(roots, out);
  if (auto* done = std::get_if<EngineDone>(&*outcome)) {
    auto meta = guarded_metadata(roots, done->output.native());
    if (!meta.ok()) {
      remove_if_present(roots, out);
      return std::move(meta).error();
    }
    const std::uint64_t n = meta->size;
    // When the engine settled on another file, whatever it left at the planned path is not needed;
    // done->output is the one judged below.
    if (!same_path(done->output, out)) remove_if_present(roots, out);
    if (preview_output_kept(item.size, n, done->format != item.format, done->changed)) {
      entry = PreviewEncoded{done->output, n, preview_mime_type(done->format)};
      answer = reply(key, n, done->format, done->score);
    } else {
      (void)guarded_remove_file(roots, done->output.native());
    }
  }

  // Storing may push out older entries. The store returns their file paths, and without this loop
  // those files would stay on disk with no entry.
  for (const fs::path& evicted : store_preview(pictures.preview_store, key, std::move(entry))) {
    (void)guarded_remove_file(roots, evicted.native());
  }
  return answer;
}

}  // namespace qm
