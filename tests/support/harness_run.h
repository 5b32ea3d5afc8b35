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

// run_paths of one file with a recipeSet of `recipe` before the start.
nlohmann::json run_with_recipe(const std::filesystem::path& dir, const std::filesystem::path& file,
                               const nlohmann::json& recipe);

// The only result of an itemsList reply, or {"missing": the reply} when there is not exactly
// one, so the checks that follow fail with the reply in their message.
nlohmann::json only_result(const nlohmann::json& listed);

}  // namespace qm::test
