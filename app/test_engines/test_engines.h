// Test engines under the real engine names, for the dispatch harness and for the application
// started with --automation --fake-engines (window tests before the real engines land).
#pragma once

#include <filesystem>
#include <string_view>

#include "quillmark/core.h"

namespace qm::test_engines {

struct EngineFlags {
  // --fake-engines: test engines under the real names that write the first half of the input
  // after QUILLMARK_FAKE_DELAY_MS milliseconds (default 0), polling the cancel token. Without
  // it, the engines built so far are registered ("video", "audio", "image", "pdf", "office").
  bool fake = false;
};

// Consumes `arg` when it is an engine flag; false for any other argument.
bool parse_engine_flag(std::string_view arg, EngineFlags& flags);

// `scratch`: the cache folder's "scratch", where the video engine keeps its jobs' folders.
CoreEngines make_engines(const EngineFlags& flags, const std::filesystem::path& scratch = {});

}  // namespace qm::test_engines
