/*
 * Parses libvmaf's JSON model text into a Model and evaluates it. parse_model checks the model's
 * kind and list sizes, fills in the rescale, transform and clip settings, then passes the
 * half-built Model to read_svm, which needs the feature count to size its vectors. predict takes
 * one frame's features through the input rescale, the kernel sum, the output rescale, the
 * transform and the clip, in that order. pool then condenses the scores of many frames.
 */
#include "quality/vmaf/vmaf_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qm::vmaf {
namespace {

CoreError model_error(const std::string& why) {
  return core_error(ErrorCode::engine_failed, "vmaf model: " + why);
}

// Maps a full feature name to the slot that predict switches on, or -1 when it is unknown.
// "VMAF_integer_feature_vif_scale2_score" gives 4, which predict reads as vif[2].
int feature_slot(const std::string& name) {
  static const std::pair<const char*, int> names[] = {
      {"adm2", 0},        {"motion2", 1},     {"vif_scale0", 2},
      {"vif_scale1", 3},  {"vif_scale2", 4},  {"vif_scale3", 5}};
  for (const auto& [n, slot] : names)
    if (name == std::string("VMAF_integer_feature_") + n + "_score") return slot;
  return -1;
}

// Accepts a value written as a JSON number or as text. Text that strtod can't read, and other JSON
// types, yield 0.
double number(const nlohmann::json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return std::strtod(j.get<std::string>().c_str(), nullptr);
  return 0;
}

// Among strings only the exact text "true" counts; "1" or a numeric 1 reads as false.
bool flag(const nlohmann::json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_string()) return j.get<std::string>() == "true";
  return false;
}

// The libsvm text: header lines ("gamma", "rho", ...), then "SV" and one vector per line
// ("coef index:value ...", absent indices are 0).
Expected<Model> read_svm(const std::string& text, Model m) {
  std::istringstream in(text);
  std::string line;
  bool vectors = false;
  // The features must already be in m, because their count is the length of each stored vector.
  const size_t n = m.features.size();
  while (std::getline(in, line)) {
    std::istringstream f(line);
    if (!vectors) {
      std::string key;
      f >> key;
      if (key == "gamma") f >> m.gamma;
      else if (key == "rho") f >> m.rho;
      else if (key == "SV") vectors = true;
      continue;
    }
    double coef = 0;
    if (!(f >> coef)) continue;
    std::vector<double> v(n, 0.0);
    std::string pair;
    while (f >> pair) {
      const auto colon = pair.find(':');
      if (colon == std::string::npos) return model_error("bad support vector");
      const long idx = std::strtol(pair.substr(0, colon).c_str(), nullptr, 10);
      // Indices count from 1. With six features, "0.5 1:0.2 3:0.7" becomes coef 0.5 and {0.2, 0,
      // 0.7, 0, 0, 0}, while index 0 or 7 is refused before it can write outside v.
      if (idx < 1 || static_cast<size_t>(idx) > n) return model_error("bad feature index");
      v[static_cast<size_t>(idx - 1)] = std::strtod(pair.c_str() + colon + 1, nullptr);
    }
    m.coef.push_back(coef);
    // Vectors lie end to end, so vector k starts at k * n, as predict expects.
    m.sv.insert(m.sv.end(), v.begin(), v.end());
  }
  // gamma stays 0 when the header has no such line, so this also catches a missing gamma.
  if (m.coef.empty() || m.gamma <= 0) return model_error("no support vectors");
  return m;
}

}  // namespace

Expected<Model> parse_model(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return model_error(e.what());
  }
  if (!j.is_object() || !j.contains("model_dict") || !j["model_dict"].is_object())
    return model_error("no model_dict");
  const auto& d = j["model_dict"];
  if (d.value("model_type", "") != "LIBSVMNUSVR") return model_error("not a nu-SVR model");
  if (d.value("norm_type", "") != "linear_rescale") return model_error("unknown normalisation");
  const auto& names = d.value("feature_names", nlohmann::json::array());
  const auto& slopes = d.value("slopes", nlohmann::json::array());
  const auto& intercepts = d.value("intercepts", nlohmann::json::array());
  // Entry 0 of slopes and intercepts belongs to the output and entry i + 1 to feature i, so six
  // features need seven of each.
  if (names.empty() || slopes.size() != names.size() + 1 || intercepts.size() != slopes.size())
    return model_error("feature lists do not match");
  Model m;
  m.out_slope = number(slopes[0]);
  m.out_intercept = number(intercepts[0]);
  for (size_t i = 0; i < names.size(); ++i) {
    const int slot = names[i].is_string() ? feature_slot(names[i].get<std::string>()) : -1;
    if (slot < 0) return model_error("unknown feature " + names[i].dump());
    m.features.push_back({slot, number(slopes[i + 1]), number(intercepts[i + 1])});
  }
  if (d.contains("score_transform") && d["score_transform"].is_object()) {
    const auto& t = d["score_transform"];
    m.transform = t.contains("enabled") && flag(t["enabled"]);
    if (t.contains("p0")) m.p0 = number(t["p0"]);
    if (t.contains("p1")) m.p1 = number(t["p1"]);
    if (t.contains("p2")) m.p2 = number(t["p2"]);
    m.out_gte_in = t.contains("out_gte_in") && flag(t["out_gte_in"]);
    m.out_lte_in = t.contains("out_lte_in") && flag(t["out_lte_in"]);
  }
  if (d.contains("score_clip") && d["score_clip"].is_array() && d["score_clip"].size() == 2) {
    m.clip = true;
    m.clip_min = number(d["score_clip"][0]);
    m.clip_max = number(d["score_clip"][1]);
  }
  if (!d.contains("model") || !d["model"].is_string()) return model_error("no model text");
  return read_svm(d["model"].get<std::string>(), std::move(m));
}

const Model& model_v061() {
  static const Model m = [] {
    auto parsed = parse_model(vmaf_v061_json());
    return parsed.ok() ? std::move(parsed).value() : Model{};
  }();
  return m;
}

double predict(const Model& m, const Features& f) {
  const size_t n = m.features.size();
  double x[8] = {};
  for (size_t i = 0; i < n && i < 8; ++i) {
    const auto& feat = m.features[i];
    double v = 0;
    switch (feat.slot) {
      case 0: v = f.adm2; break;
      case 1: v = f.motion2; break;
      default: v = f.vif[static_cast<size_t>(feat.slot - 2)]; break;
    }
    x[i] = feat.slope * v + feat.intercept;
  }
  double sum = 0;
  for (size_t k = 0; k < m.coef.size(); ++k) {
    const double* sv = m.sv.data() + k * n;
    double d2 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double d = x[i] - sv[i];
      d2 += d * d;
    }
    sum += m.coef[k] * std::exp(-m.gamma * d2);
  }
  // Undoes the output rescale: with slope 0.01 and intercept 0, a raw 0.8 becomes 80.
  double score = ((sum - m.rho) - m.out_intercept) / m.out_slope;
  if (m.transform) {
    const double in = score;
    double out = m.p0 + m.p1 * in + m.p2 * in * in;
    // With both flags set, the two bounds together leave out equal to in.
    if (m.out_lte_in) out = std::min(out, in);
    if (m.out_gte_in) out = std::max(out, in);
    score = out;
  }
  if (m.clip) score = std::clamp(score, m.clip_min, m.clip_max);
  return score;
}

Pooled pool(const std::vector<double>& scores) {
  Pooled p;
  if (scores.empty()) return p;
  double sum = 0, inv = 0;
  p.min = scores.front();
  for (double s : scores) {
    sum += s;
    // Adding 1 keeps a score of 0 from dividing by zero. Scores 1 and 3 give inv 0.75, so the
    // harmonic mean is 2 / 0.75 - 1, about 1.67, against a mean of 2.
    inv += 1.0 / (s + 1.0);
    p.min = std::min(p.min, s);
  }
  const double n = static_cast<double>(scores.size());
  p.mean = sum / n;
  p.harmonic_mean = n / inv - 1.0;
  return p;
}

}  // namespace qm::vmaf
