// Engine name -> shared engine, behind a reader-writer lock. Written during construction only.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "jobs/engine.h"

namespace qm {

class EngineRegistry {
 public:
  // Registers under the name the engine's own name() returns.
  void register_engine(SharedEngine engine);
  // Registers under `name`; an engine already there is replaced and released.
  void register_engine_named(std::string name, SharedEngine engine);
  // The engine registered under `name`, or null. Takes the read lock for the lookup only.
  SharedEngine lookup(std::string_view name) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SharedEngine, std::less<>> engines_;
};

}  // namespace qm
