// The family support prompt: its configuration, the shared state file and its three commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/folders.h"
#include "quillmark/error.h"

namespace qm::app {

// The reverse-domain folder name shared by the family's products.
inline constexpr std::string_view kFamilyId = "app.quill.family";

struct FamilyConfig {
  std::string support_url;          // trimmed
  std::filesystem::path family_dir; // $XDG_DATA_HOME/app.quill.family
};

// Opens a web link; answers the failure text.
using LinkOpener = std::function<std::optional<std::string>(std::string_view address)>;

struct SupportState {
  std::optional<FamilyConfig> family;  // present: the prompt is configured
  LinkOpener open_link;
  std::mutex file_lock;  // orders this process's writes of the state file
};

struct SupportRecord {
  std::optional<int64_t> first_seen;  // day number
  bool dismissed = false;

  bool operator==(const SupportRecord&) const = default;
};

// "plugins" . "family" . "supportUrl" when it is an https address with a plain authority, and the
// family folder under the XDG data folder; none when HOME is unset or empty.
std::optional<FamilyConfig> accept_family_config(const nlohmann::json& plugins,
                                                 const EnvLookup& env);

// Whole days since 1970-01-01 UTC now; 0 before then.
int64_t today_day_number();
// "YYYY-MM-DD" of a day number, and its reading (absent unless the date exists).
std::string day_text(int64_t day);
std::optional<int64_t> parse_day_text(std::string_view text);

// The record in "state.json"; anything unreadable reads as the empty record.
SupportRecord support_state_load(const std::filesystem::path& family_dir);

// Merges a first day and a dismissal into the file's fresh content and rewrites it when that
// changed something; answers the merged record or "io".
Expected<SupportRecord> support_state_store(const std::filesystem::path& family_dir,
                                            std::optional<int64_t> record_day, bool dismiss);

// The setup hook's last step: records today as the first day when the file names none. A
// failure goes to standard error as "[quillmark] support: {}".
void record_first_seen(SupportState& state, int64_t today = today_day_number());

// The commands' work (blocking: run on the blocking pool).
nlohmann::json support_status(const SupportState& state, int64_t today = today_day_number());
Expected<nlohmann::json> support_dismiss(SupportState& state, int64_t today = today_day_number());
Expected<nlohmann::json> support_open(const SupportState& state);

// A failure as the support prompt writes it to standard error.
std::string support_error_text(const CoreError& error);

}  // namespace qm::app
