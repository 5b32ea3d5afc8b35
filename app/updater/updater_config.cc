/*
 * Decides whether the updater has a usable configuration. accept_updater_config answers all or
 * nothing: an endpoint or key it does not accept gives nullopt, with no reason attached.
 * built_in_plugins supplies the same JSON shape with an empty endpoint list, which is turned down
 * for having no endpoint.
 */
#include "updater/updater_config.h"

#include "lib/unicode_space.h"

namespace qm::app {

using nlohmann::json;

std::optional<UpdaterConfig> accept_updater_config(const json& plugins) {
  if (!plugins.is_object()) return std::nullopt;
  auto u = plugins.find("updater");
  if (u == plugins.end() || !u->is_object() || u->empty()) return std::nullopt;

  std::string key;
  if (auto k = u->find("pubkey"); k != u->end() && k->is_string())
    key = std::string(trim_unicode_space(k->get_ref<const std::string&>()));

  auto list = u->find("endpoints");
  if (list == u->end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> kept;
  for (const json& e : *list) {
    if (!e.is_string()) continue;
    std::string_view t = trim_unicode_space(e.get_ref<const std::string&>());
    if (!t.empty()) kept.emplace_back(t);
  }
  // Blank and non-string entries were skipped above, so one real address among them still counts
  // as exactly one.
  if (kept.size() != 1 || key.empty()) return std::nullopt;

  const std::string& endpoint = kept.front();
  constexpr std::string_view kScheme = "https://";
  if (!endpoint.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = std::string_view(endpoint).substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  // For "host/updates/quillmark/latest.json" the slash is at 4 and the host is "host". These
  // characters would bring in a port, user info, a query or a fragment.
  if (host.find_first_of("#:?@") != std::string_view::npos) return std::nullopt;
  if (rest.substr(slash + 1) != "updates/quillmark/latest.json") return std::nullopt;

  UpdaterConfig out;
  out.endpoint = endpoint;
  out.pubkey = std::move(key);
  // A value that is not a boolean leaves the default of true in place.
  if (auto r = u->find("requireSignedVersion"); r != u->end() && r->is_boolean())
    out.require_signed_version = r->get<bool>();
  return out;
}

json built_in_plugins() {
  return json{{"family", {{"supportUrl", ""}}},
              {"updater", {{"endpoints", json::array()}, {"pubkey", ""},
                           {"requireSignedVersion", true}}}};
}

}  // namespace qm::app
