// A job over a file in a queue fixture's folder, with its context pieces alive as long as it is.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/image/still_decode.h"
#include "support/runs_fixture.h"

namespace qm::test {

struct EngineJob {
  QueueFixture fx;
  Item item;
  Plan plan;
  Recipe recipe;
  std::filesystem::path tmp, scratch;
  CancelToken cancel;
  ProgressReporter progress{fx.queue, "i1", std::chrono::steady_clock::now()};
  ToolContext tools = tool_context_new(EngineLocator{}, fx.roots);

  EngineJob(FileFormat from, FileFormat to, const std::string& bytes) {
    const std::filesystem::path path = fx.dir / "in.bin";
    write_file(path, bytes);
    item.id = "i1";
    item.path = path.string();
    item.format = from;
    item.size = bytes.size();
    plan.target_format = to;
    plan.target_ext = format_extension(to);
    tmp = fx.dir / ".out.tmp";
    scratch = fx.dir / "scratch";
  }
  JobContext ctx() { return JobContext{item, plan, recipe, tmp, scratch, cancel, progress, *fx.roots, tools}; }
};

}  // namespace qm::test
