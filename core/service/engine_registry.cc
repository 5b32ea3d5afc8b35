/*
 * Keeps shared engines by name in one map: registering takes the lock exclusively, while lookups
 * and size share it.
 */
#include "service/engine_registry.h"

#include <mutex>

namespace qm {

void EngineRegistry::register_engine(SharedEngine engine) {
  // Read into a local first, because engine is moved in the call below and argument evaluation
  // order is unspecified.
  std::string name = engine->name();
  register_engine_named(std::move(name), std::move(engine));
}

void EngineRegistry::register_engine_named(std::string name, SharedEngine engine) {
  SharedEngine replaced;  // released after the lock
  {
    std::unique_lock lock(mu_);
    SharedEngine& slot = engines_[std::move(name)];
    replaced = std::move(slot);
    slot = std::move(engine);
  }
}

SharedEngine EngineRegistry::lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = engines_.find(name);
  return it == engines_.end() ? nullptr : it->second;
}

std::size_t EngineRegistry::size() const {
  std::shared_lock lock(mu_);
  return engines_.size();
}

}  // namespace qm
