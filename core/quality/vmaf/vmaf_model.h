// The VMAF v0.6.1 model (Netflix; BSD-2-Clause-Patent, see LICENSE.vmaf-model beside the other
// third-party notices), embedded at build time: the features' linear rescale, the nu-SVR with
// the RBF kernel over its support vectors, the output rescale, the optional score transform
// (off unless the model enables it, as in the reference tool) and the clip to 0..100; and the
// pooling of per-frame scores.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::vmaf {

// The six features of one frame.
struct Features {
  double adm2 = 0, motion2 = 0;
  std::array<double, 4> vif{};
};

struct Model {
  struct Feature {
    int slot = 0;  // 0 adm2, 1 motion2, 2..5 vif scales 0..3
    double slope = 1, intercept = 0;
  };
  std::vector<Feature> features;  // in the model's order (its support vectors' indices)
  double out_slope = 1, out_intercept = 0;
  double gamma = 0, rho = 0;
  std::vector<double> coef;   // one per support vector
  std::vector<double> sv;     // support vectors, features.size() values each
  bool transform = false;     // score transform enabled
  double p0 = 0, p1 = 1, p2 = 0;
  bool out_gte_in = false, out_lte_in = false;
  bool clip = false;
  double clip_min = 0, clip_max = 100;
};

// The embedded model text (JSON as libvmaf ships it).
std::string_view vmaf_v061_json();

// Reads a model in libvmaf's JSON form. Error: "engine_failed" "vmaf model: {why}".
Expected<Model> parse_model(std::string_view json);

// The embedded v0.6.1 model, parsed once.
const Model& model_v061();

// The frame's VMAF.
double predict(const Model& m, const Features& f);

struct Pooled {
  double mean = 0, min = 0, harmonic_mean = 0;
};

// Mean, minimum and harmonic mean (n / Σ 1/(s + 1) − 1, as the reference pools) of `scores`
// (at least one).
Pooled pool(const std::vector<double>& scores);

}  // namespace qm::vmaf
