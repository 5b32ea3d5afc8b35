// Runs the dispatch harness (quillmark-harness, found through QM_BUILD_DIR) over a script of
// requests, with its data folder inside a test folder and the engines folder variable cleared.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

// The replies in order, event lines left out; empty when the harness itself failed. `flags` go
// on the harness's command line (--fake-engines, say).
std::vector<nlohmann::json> run_harness(const std::filesystem::path& dir,
                                        const std::vector<nlohmann::json>& requests,
                                        const std::vector<std::string>& flags = {});

// itemsAdd of the paths, the requests in `before_start`, start, a wait until idle and itemsList;
// answers itemsList's reply (null when the run did not answer as expected).
nlohmann::json run_paths(const std::filesystem::path& dir, const std::vector<std::string>& paths,
                         const std::vector<nlohmann::json>& before_start = {});

}  // namespace qm::test
