// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

struct SemVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata is dropped
};

// Strict form: numbers without leading zeros, identifiers of [0-9A-Za-z-]; nothing when the text
// is not a version.
std::optional<SemVersion> parse_sem_version(std::string_view text);

// <0, 0, >0 in precedence order: a pre-release sorts before its release, numeric identifiers
// before alphanumeric ones, and a longer identifier list after its prefix.
int compare_sem_versions(const SemVersion& a, const SemVersion& b);

// True when `offered` is a version strictly greater than `running`.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace qm::app
