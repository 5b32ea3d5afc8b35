// The compression engines as the core's users hand them over: shared objects made at set-up.
// Their interface is the core's own.
#pragma once

#include <filesystem>
#include <memory>

namespace qm {

class Engine;
using SharedEngine = std::shared_ptr<Engine>;

// The five engine objects; an absent one is simply not registered.
struct CoreEngines {
  SharedEngine video;   // registered under its own name ("video")
  SharedEngine audio;   // registered under its own name ("audio")
  SharedEngine image;   // registered as "image"
  SharedEngine pdf;     // registered as "pdf"
  SharedEngine office;  // registered as "office"
};

// The engines of this build. The video engine keeps its jobs' folders under `scratch` (the
// cache folder's "scratch"); the office engine runs its nested media jobs on the same video and
// audio engine objects.
CoreEngines make_engines(const std::filesystem::path& scratch = {});

// Stand-ins under the real names (window tests and the dispatch harness): each writes the first
// half of the input after QUILLMARK_FAKE_DELAY_MS milliseconds (default 0), polling the cancel
// token.
CoreEngines make_fake_engines();

}  // namespace qm
