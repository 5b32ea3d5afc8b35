#include "engine/pdf/resource_walk.h"

#include <cmath>
#include <string>

namespace qm::pdf {

namespace {

constexpr int kMaxFormDepth = 15;
constexpr int kMaxListingDepth = 16;

// round(v × 1000), ties away from zero, held within 64 bits.
int64_t quantise(double v) {
  const double r = std::round(v * 1000.0);
  if (!(r > -9.2e18)) return INT64_MIN;
  if (r > 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(r);
}

bool subtype_is(QPDFObjectHandle stream, const char* name) {
  auto v = resolve_entry(stream, "/Subtype");
  return v && v->isName() && v->getName() == name;
}

void walk_tiling_patterns(ResourceWalk& walk, QPDFObjectHandle resources, Matrix matrix,
                          int depth) {
  auto patterns = as_dict(resolve_entry(resources, "/Pattern"));
  if (!patterns) return;
  for (auto& [key, value] : patterns->getDictAsMap()) {
    if (!value.isIndirect()) continue;
    const ObjId id = value.getObjGen();
    std::array<int64_t, 6> q;
    const double entries[6] = {matrix.a, matrix.b, matrix.c, matrix.d, matrix.e, matrix.f};
    for (int i = 0; i < 6; ++i) q[i] = quantise(entries[i]);
    if (!walk.pattern_visits.emplace(id.getObj(), id.getGen(), q).second) continue;
    QPDFObjectHandle pattern = walk.doc.getObject(id);
    if (!pattern.isStream()) continue;
    auto type = as_number(resolve_entry(pattern, "/PatternType"));
    if (type && *type == 1) walk_form_resources(walk, id, resources, matrix, depth);
  }
}

void walk_type3_fonts(ResourceWalk& walk, QPDFObjectHandle resources) {
  auto fonts = as_dict(resolve_entry(resources, "/Font"));
  if (!fonts) return;
  for (auto& [key, value] : fonts->getDictAsMap()) {
    auto font = as_dict(value.isNull() ? std::nullopt : std::optional(value));
    if (!font) continue;
    auto subtype = resolve_entry(*font, "/Subtype");
    if (!subtype || !subtype->isName() || subtype->getName() != "/Type3") continue;
    if (auto res = as_dict(resolve_entry(*font, "/Resources"))) walk_xobject_dict(walk, *res, 0);
  }
}

}  // namespace

bool ResourceWalk::spend(uint64_t units) {
  if (stopped) return false;
  const uint64_t before = work;
  work += units;
  // The token is looked at every 4,096 units.
  if (work > budget || (cancel && (before >> 12) != (work >> 12) && cancel->is_cancelled()))
    stopped = true;
  return !stopped;
}

std::optional<QPDFObjectHandle> resolve_entry(QPDFObjectHandle dict, std::string_view key) {
  if (dict.isStream()) dict = dict.getDict();
  if (!dict.isDictionary()) return std::nullopt;
  // Asked first: qpdf makes a described null object for every missing key it is asked for.
  const std::string name(key);
  if (!dict.hasKey(name)) return std::nullopt;
  QPDFObjectHandle v = dict.getKey(name);
  if (v.isNull()) return std::nullopt;
  return v;
}

std::optional<QPDFObjectHandle> as_array(std::optional<QPDFObjectHandle> value) {
  if (value && value->isArray()) return value;
  return std::nullopt;
}

std::optional<QPDFObjectHandle> as_dict(std::optional<QPDFObjectHandle> value) {
  if (!value) return std::nullopt;
  if (value->isDictionary()) return value;
  if (value->isStream()) return value->getDict();
  return std::nullopt;
}

std::optional<double> as_number(std::optional<QPDFObjectHandle> value) {
  if (value && value->isNumber()) return value->getNumericValue();
  return std::nullopt;
}

void collect_page_images(ResourceWalk& walk, std::string_view content,
                         std::optional<QPDFObjectHandle> resources, Matrix matrix, int depth) {
  if (resources) {
    walk_tiling_patterns(walk, *resources, matrix, depth);
    walk_type3_fonts(walk, *resources);
  }
  Matrix current = matrix;
  std::vector<Matrix> saved;
  std::vector<std::pair<std::string, std::vector<Operand>>> ops;
  const bool parsed = for_each_operation(content, [&](const Operation& op) {
    if (!walk.spend(1)) return;
    if (op.op == "q" || op.op == "Q" || op.op == "cm" || op.op == "Do" || op.op == "gs")
      ops.emplace_back(op.op, op.operands);
  });
  if (walk.stopped) return;
  if (!parsed) {
    if (resources) walk_xobject_dict(walk, *resources, 0);
    return;
  }
  for (const auto& [name, operands] : ops) {
    if (walk.stopped) return;
    if (name == "q") {
      saved.push_back(current);
    } else if (name == "Q") {
      if (saved.empty()) {
        current = matrix;
      } else {
        current = saved.back();
        saved.pop_back();
      }
    } else if (name == "cm") {
      if (operands.size() != 6) continue;
      bool numbers = true;
      for (const Operand& o : operands) numbers = numbers && o.kind == Operand::Kind::number;
      if (!numbers) continue;
      const Matrix m{operands[0].number, operands[1].number, operands[2].number,
                     operands[3].number, operands[4].number, operands[5].number};
      current = compose_matrix(m, current);
    } else if (name == "Do") {
      if (!resources || operands.empty() || operands[0].kind != Operand::Kind::name) continue;
      auto xobjects = as_dict(resolve_entry(*resources, "/XObject"));
      if (!xobjects) continue;
      QPDFObjectHandle entry = xobjects->getKey(operands[0].name);
      if (!entry.isIndirect()) continue;
      const ObjId id = entry.getObjGen();
      QPDFObjectHandle object = walk.doc.getObject(id);
      if (!object.isStream()) continue;
      if (subtype_is(object, "/Form")) {
        walk_form_resources(walk, id, resources, current, depth);
      } else if (subtype_is(object, "/Image")) {
        note_placed_size(walk.sizes.placed, id, current);
      }
    } else if (name == "gs") {
      if (!resources || operands.empty() || operands[0].kind != Operand::Kind::name) continue;
      auto states = as_dict(resolve_entry(*resources, "/ExtGState"));
      if (!states) continue;
      auto state = as_dict(resolve_entry(*states, operands[0].name));
      if (!state) continue;
      auto smask = as_dict(resolve_entry(*state, "/SMask"));
      if (!smask) continue;
      QPDFObjectHandle group = smask->getKey("/G");
      if (group.isIndirect()) walk_form_resources(walk, group.getObjGen(), resources, current, depth);
    }
  }
}

void walk_form_resources(ResourceWalk& walk, ObjId form,
                         std::optional<QPDFObjectHandle> parent_resources, Matrix matrix,
                         int depth) {
  if (depth > kMaxFormDepth || !walk.spend(kFormVisitWork)) return;
  for (const ObjId& open : walk.form_stack)
    if (open == form) return;
  QPDFObjectHandle stream = walk.doc.getObject(form);
  if (!stream.isStream()) return;
  const Matrix own = read_form_matrix(resolve_entry(stream, "/Matrix")).value_or(Matrix{});
  std::optional<QPDFObjectHandle> resources = as_dict(resolve_entry(stream, "/Resources"));
  bool inherits = false;
  if (!resources) {
    resources = parent_resources;
    inherits = resources.has_value();
  }
  // Once per (form, linear part, depth, inherited resources); a form inheriting a direct
  // dictionary has no name for it and is walked every time, within the budget.
  if (!inherits || resources->isIndirect()) {
    const Matrix m = compose_matrix(own, matrix);
    const ObjId from = inherits ? resources->getObjGen() : ObjId();
    const ResourceWalk::FormVisit visit{form.getObj(), form.getGen(), depth, from.getObj(), from.getGen(),
                          {quantise(m.a), quantise(m.b), quantise(m.c), quantise(m.d)}};
    if (!walk.form_visits.insert(visit).second) return;
  }
  Decoded content = decode_stream(stream);
  if (!content.ok()) {
    if (resources) walk_xobject_dict(walk, *resources, 0);
    return;
  }
  walk.form_stack.push_back(form);
  collect_page_images(walk, content.bytes, resources, compose_matrix(own, matrix), depth + 1);
  walk.form_stack.pop_back();
}

void walk_xobject_dict(ResourceWalk& walk, QPDFObjectHandle resources, int depth) {
  if (depth > kMaxListingDepth) return;
  auto xobjects = as_dict(resolve_entry(resources, "/XObject"));
  if (!xobjects) return;
  for (auto& [key, value] : xobjects->getDictAsMap()) {
    if (!walk.spend(1)) return;
    if (!value.isIndirect()) continue;
    const ObjId id = value.getObjGen();
    QPDFObjectHandle object = walk.doc.getObject(id);
    if (!object.isStream()) continue;
    if (subtype_is(object, "/Image")) {
      walk.sizes.unplaced.insert(id);
    } else if (subtype_is(object, "/Form") && walk.listed.insert(id).second) {
      if (auto res = as_dict(resolve_entry(object, "/Resources")))
        walk_xobject_dict(walk, *res, depth + 1);
    }
  }
}

void note_placed_size(std::map<ObjId, PlacedSize>& placed, ObjId image, Matrix m) {
  const double width = std::sqrt(m.a * m.a + m.b * m.b);
  const double height = std::sqrt(m.c * m.c + m.d * m.d);
  PlacedSize& s = placed[image];
  if (width > s.width) s.width = width;  // a NaN compares false and never replaces
  if (height > s.height) s.height = height;
}

std::optional<Matrix> read_form_matrix(std::optional<QPDFObjectHandle> value) {
  auto array = as_array(value);
  if (!array || array->getArrayNItems() != 6) return std::nullopt;
  double v[6];
  for (int i = 0; i < 6; ++i) {
    QPDFObjectHandle item = array->getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

Matrix compose_matrix(Matrix m, Matrix c) {
  return Matrix{m.a * c.a + m.b * c.c,       m.a * c.b + m.b * c.d,
                m.c * c.a + m.d * c.c,       m.c * c.b + m.d * c.d,
                m.e * c.a + m.f * c.c + c.e, m.e * c.b + m.f * c.d + c.f};
}

}  // namespace qm::pdf
