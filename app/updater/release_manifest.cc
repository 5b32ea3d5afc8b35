/*
 * Checks a release manifest and copies out the fields for one platform. parse_release_manifest
 * tests size, then nesting depth, then parses, and returns at the first failure. The version is
 * required, while notes and date become empty text when they are absent or not strings. A platform
 * without an entry is still a success, with url and signature unset, which the caller has to test
 * for.
 */
#include "updater/release_manifest.h"

#include <nlohmann/json.hpp>

#include "quillmark/text.h"
#include "updater/version_order.h"

namespace qm::app {

using nlohmann::json;

namespace {

CoreError manifest_error(std::string message) { return core_error(ErrorCode::io, std::move(message)); }

std::string optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

Expected<ReleaseManifest> parse_release_manifest(std::string_view text, std::string_view platform) {
  if (text.size() > kMaxManifestBytes) return manifest_error("the release manifest is larger than 1 MiB");
  // Nesting is measured on the raw text, so the parser is not run on a document deeper than
  // kMaxJsonDepth.
  if (!json_text_depth_within(text, kMaxJsonDepth))
    return manifest_error("the release manifest is not valid JSON");
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return manifest_error("the release manifest is not a JSON object");
  ReleaseManifest m;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_string() || !parse_sem_version(v->get_ref<const std::string&>()))
    return manifest_error("the release manifest has no valid \"version\"");
  m.version = v->get<std::string>();
  m.notes = optional_text(doc, "notes");
  m.pub_date = optional_text(doc, "pub_date");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return manifest_error("the release manifest has no \"platforms\" object");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return m;
  if (!entry->is_object()) return manifest_error("the release entry for " + std::string(platform) + " is not an object");
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  // is_string has to be tested first, because get_ref throws on a value of another type.
  if (url == entry->end() || !url->is_string() ||
      !url->get_ref<const std::string&>().starts_with("https://"))
    return manifest_error("the release for " + std::string(platform) + " has no https \"url\"");
  if (sig == entry->end() || !sig->is_string())
    return manifest_error("the release for " + std::string(platform) + " has no \"signature\"");
  m.url = url->get<std::string>();
  m.signature = sig->get<std::string>();
  return m;
}

}  // namespace qm::app
