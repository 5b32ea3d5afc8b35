#include "engine/office/embedded_media.h"

#include <algorithm>
#include <cctype>

#include "engine/office/media_sniff.h"
#include "fs/file_moves.h"
#include "fs/guarded_calls.h"
#include "model/plan.h"
#include "probe/probe.h"

namespace qm::office {

double package_progress(uint64_t bytes, uint64_t total) {
  return std::min(1.0, 0.05 + 0.8 * static_cast<double>(bytes) /
                                  static_cast<double>(std::max<uint64_t>(total, 1)));
}

namespace {

// Removes the nested job's files and folder whatever happened; errors are ignored.
class NestedScratch {
 public:
  NestedScratch(const AllowedRoots& roots, std::filesystem::path input, std::filesystem::path output,
                std::filesystem::path folder)
      : roots_(roots), input(std::move(input)), output(std::move(output)), folder(std::move(folder)) {}
  ~NestedScratch() {
    for (const auto* p : {&input, &output}) {
      auto there = guarded_lstat(roots_, p->native());
      if (there.ok() && *there) (void)guarded_remove_file(roots_, p->native());
    }
    auto there = guarded_lstat(roots_, folder.native());
    if (there.ok() && *there) (void)guarded_remove_dir_all(roots_, folder.native());
  }
  NestedScratch(const NestedScratch&) = delete;
  NestedScratch& operator=(const NestedScratch&) = delete;

 private:
  const AllowedRoots& roots_;

 public:
  const std::filesystem::path input, output, folder;
};

CoreError cancelled_error() { return core_error(ErrorCode::cancelled, "cancelled"); }

}  // namespace

std::string nested_extension(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return "bin";
  std::string ext;
  for (char c : segment.substr(dot + 1)) {
    if (ext.size() == 8) break;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) ext += c;
  }
  return ext;
}

Expected<std::optional<std::string>> recompress_embedded_media(
    const NestedJobContext& ctx, size_t index, std::string_view name, std::string_view bytes,
    QualityMode mode, const ProgressWeight& weight) {
  using Result = Expected<std::optional<std::string>>;
  const auto kind = sniff_media_container(bytes);
  if (mode == QualityMode::lossless || !kind) return Result(std::nullopt);

  const std::string ext = nested_extension(name);
  QM_TRY(guarded_create_dir_all(ctx.roots, ctx.scratch.native()));
  const std::string i = std::to_string(index);
  const NestedScratch files(ctx.roots, ctx.scratch / ("av" + i + "." + ext),
                            ctx.scratch / ("av" + i + "-out.tmp"), ctx.scratch / ("av" + i));
  QM_TRY(write_file_atomic(ctx.roots, files.input.native(), bytes));

  const Item item = probe_file(ctx.roots, ctx.tools, "av" + i, files.input.native(), ctx.cancel);
  if (ctx.cancel.is_cancelled()) return cancelled_error();
  const Engine* engine = item.kind == FileKind::video   ? ctx.video
                         : item.kind == FileKind::audio ? ctx.audio
                                                        : nullptr;
  if (!engine) return Result(std::nullopt);

  Recipe recipe;
  recipe.quality.mode = mode == QualityMode::smaller ? QualityMode::smaller : QualityMode::smart;
  const Plan plan = plan_item(
      item, recipe, [](const std::filesystem::path&) { return false; }, /*forced=*/false);
  if (plan.action != PlanAction::compress || plan.target_format != item.format)
    return Result(std::nullopt);

  const double total = static_cast<double>(std::max<uint64_t>(weight.total, 1));
  MappedProgress progress(ctx.progress, Phase::encode, package_progress(weight.before, weight.total),
                          0.8 * static_cast<double>(weight.weight) / total);
  const JobContext nested{item,          plan,       recipe,    files.output, files.folder,
                          ctx.cancel,    progress,   ctx.roots, ctx.tools};
  EngineOutcome outcome = engine->compress(nested);

  if (auto* done = std::get_if<EngineDone>(&outcome)) {
    if (ctx.cancel.is_cancelled()) return cancelled_error();
    auto made = read_allowed(ctx.roots, done->output.native());
    if (!made.ok()) return std::move(made).error();
    const std::string& out = *made;
    const bool keep = done->format == item.format && sniff_media_container(out) == kind &&
                      out.size() + 2048 <= bytes.size() &&
                      (bytes.size() - out.size()) * 100 >= bytes.size() * 5;
    if (!keep) return Result(std::nullopt);
    return Result(std::optional<std::string>(std::move(*made)));
  }
  if (std::holds_alternative<EngineCancelled>(outcome) || ctx.cancel.is_cancelled())
    return cancelled_error();
  return Result(std::nullopt);  // failed or skipped: the entry stays
}

}  // namespace qm::office
