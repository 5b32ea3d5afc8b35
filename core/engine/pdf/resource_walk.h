// The placed size of every image of a PDF: a walk of content streams with the current
// transformation matrix, through form XObjects, tiling patterns and soft-mask groups.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancel_token.h"
#include "engine/pdf/qpdf_glue.h"

namespace qm::pdf {

struct PlacedSize {
  double width = 0;   // points
  double height = 0;  // points
};

struct PageImageSizes {
  std::map<ObjId, PlacedSize> placed;  // the largest width and height of any placement, apart
  std::set<ObjId> unplaced;            // found in resources without a known placement
};

// [a b c d e f]
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// Content operators read plus objects visited: a walk past this stops (under a second's work
// in a release build; real pages stay far below, a fan-out of forms or listings far above).
inline constexpr uint64_t kPageWalkBudget = 2'000'000;
// A form's visit (its stream decoded and parsed again) counts as this many operators.
inline constexpr uint64_t kFormVisitWork = 100;

struct ResourceWalk {
  explicit ResourceWalk(QPDF& document, const CancelToken* stop = nullptr)
      : doc(document), cancel(stop) {}

  QPDF& doc;
  const CancelToken* cancel;  // may be null; a set token stops the walk like a spent budget
  std::vector<ObjId> form_stack;  // forms being walked, innermost last
  PageImageSizes sizes;
  // (number, generation, the matrix entries × 1000 rounded): tiling patterns already walked.
  std::set<std::tuple<int, int, std::array<int64_t, 6>>> pattern_visits;
  // Forms already walked: (number, generation, depth, the inherited resources' number and
  // generation, a b c d × 1000 rounded). A placed size depends on the linear part only.
  using FormVisit = std::tuple<int, int, int, int, int, std::array<int64_t, 4>>;
  std::set<FormVisit> form_visits;
  std::set<ObjId> listed;  // forms whose resources were listed
  uint64_t work = 0;
  uint64_t budget = kPageWalkBudget;
  bool stopped = false;  // the budget ran out or the token was set: the sizes are partial

  // Counts `units` of work; false once the walk has stopped.
  bool spend(uint64_t units);
};

// The resolved value of `key` in a dictionary (or a stream's dictionary); none when missing or
// Null.
std::optional<QPDFObjectHandle> resolve_entry(QPDFObjectHandle dict, std::string_view key);
// The value when it is an array.
std::optional<QPDFObjectHandle> as_array(std::optional<QPDFObjectHandle> value);
// The value when it is a dictionary, or a stream's dictionary.
std::optional<QPDFObjectHandle> as_dict(std::optional<QPDFObjectHandle> value);
// An Integer or Real.
std::optional<double> as_number(std::optional<QPDFObjectHandle> value);

void collect_page_images(ResourceWalk& walk, std::string_view content,
                         std::optional<QPDFObjectHandle> resources, Matrix matrix, int depth);
void walk_form_resources(ResourceWalk& walk, ObjId form,
                         std::optional<QPDFObjectHandle> parent_resources, Matrix matrix,
                         int depth);
void walk_xobject_dict(ResourceWalk& walk, QPDFObjectHandle resources, int depth);
void note_placed_size(std::map<ObjId, PlacedSize>& placed, ObjId image, Matrix matrix);
// Six Integer or Real elements.
std::optional<Matrix> read_form_matrix(std::optional<QPDFObjectHandle> value);
// The concatenation M × C.
Matrix compose_matrix(Matrix m, Matrix c);

}  // namespace qm::pdf
