/*
 * Turns a list of JSON requests into a script file, feeds it to the harness through a shell
 * command and parses the output file back into replies. The higher-level helpers build on that by
 * position: one reply is expected per request, so the last reply belongs to the last request. All
 * files sit in the caller's folder under fixed names, so a second run there overwrites the first.
 */
#include "support/harness_run.h"

#include <cstdlib>
#include <sstream>

#include "support/built_program.h"
#include "support/temp_dir.h"

namespace qm::test {

using nlohmann::json;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<json> run_harness(const std::filesystem::path& dir, const std::vector<json>& requests,
                              const std::vector<std::string>& flags) {
  std::string script;
  for (const json& r : requests) script += r.dump() + "\n";
  write_file(dir / "script.txt", script);
  const std::string harness = built_program("quillmark-harness").string();
  std::string cmd = "env -u QUILLMARK_ENGINES_DIR " + quoted(harness);
  for (const std::string& f : flags) cmd += " " + quoted(f);
  cmd += " --data " + quoted((dir / "data").string()) + " < " +
         quoted((dir / "script.txt").string()) + " > " + quoted((dir / "out.txt").string());
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<json> replies;
  std::istringstream out(read_file(dir / "out.txt"));
  for (std::string line; std::getline(out, line);) {
    json j = json::parse(line);
    // Events can come between replies; dropping them keeps the count comparable with the requests
    // in run_paths.
    if (!j.contains("event")) replies.push_back(std::move(j));
  }
  return replies;
}

json run_paths(const std::filesystem::path& dir, const std::vector<std::string>& paths,
               const std::vector<json>& before_start) {
  std::vector<json> requests{{{"op", "itemsAdd"}, {"args", {{"paths", paths}}}}};
  requests.insert(requests.end(), before_start.begin(), before_start.end());
  requests.push_back({{"op", "start"}, {"args", json::object()}});
  requests.push_back({{"op", "@waitIdle"}});
  requests.push_back({{"op", "itemsList"}, {"args", json::object()}});
  const std::vector<json> replies = run_harness(dir, requests);
  // With two extra requests, six replies must come back, or the last one cannot be trusted to be
  // itemsList's.
  if (replies.size() != requests.size() || !replies.back().contains("ok")) return nullptr;
  return replies.back()["ok"];
}

json run_with_recipe(const std::filesystem::path& dir, const std::filesystem::path& file,
                     const json& recipe) {
  return run_paths(dir, {file.string()}, {json{{"op", "recipeSet"}, {"args", recipe}}});
}

json only_result(const json& listed) {
  if (!listed.is_object() || !listed.contains("results") || listed["results"].size() != 1)
    return json{{"missing", listed}};
  return listed["results"][0];
}

}  // namespace qm::test
