/*
 * Accepts no engine flag and returns default-constructed engines whatever the flags.
 */
#include "harness_engines.h"

namespace qm::harness {

bool parse_engine_flag(std::string_view, EngineFlags&) { return false; }

CoreEngines make_engines(const EngineFlags&) { return CoreEngines{}; }

}  // namespace qm::harness
