/*
 * Counts operators by recursion: page() runs the page's content, content() calls form() at each
 * use of a form or soft-mask group, and form() decodes that stream and hands it back to content().
 * Totals are remembered per object for the life of the DrawCost, so a form used again, even on
 * another page, costs a lookup. Additions saturate at the cap.
 */
#include "engine/pdf/draw_cost.h"

#include "engine/pdf/resource_walk.h"
#include "engine/pdf/rewrite_passes.h"

namespace qm::pdf {

uint64_t DrawCost::page(QPDFObjectHandle page) {
  uint64_t total = content(joined_contents(page), as_dict(inherited(page, "/Resources")));
  auto annots = as_array(resolve_entry(page, "/Annots"));
  if (!annots) return total;
  for (QPDFObjectHandle item : annots->getArrayAsVector()) {
    auto annot = as_dict(item.isNull() ? std::nullopt : std::optional(item));
    auto ap = annot ? as_dict(resolve_entry(*annot, "/AP")) : std::nullopt;
    if (!ap) continue;
    QPDFObjectHandle normal = ap->getKey("/N");
    if (normal.isStream()) {
      total = add(total, form(normal, std::nullopt));
    } else if (normal.isDictionary()) {
      // Every state's appearance is added, though a viewer shows one at a time, so the count errs
      // on the high side.
      for (auto& [state, appearance] : normal.getDictAsMap())
        if (appearance.isStream()) total = add(total, form(appearance, std::nullopt));
    }
    if (total >= cap_) break;
  }
  return total;
}

uint64_t DrawCost::content(std::string_view bytes, std::optional<QPDFObjectHandle> resources) {
  auto xobjects = resources ? as_dict(resolve_entry(*resources, "/XObject")) : std::nullopt;
  auto states = resources ? as_dict(resolve_entry(*resources, "/ExtGState")) : std::nullopt;
  uint64_t total = 0;
  for_each_operation(bytes, [&](const Operation& op) {
    total = add(total, 1);
    // At the cap the remaining operators are still walked, but no further form is opened.
    if (total >= cap_ || op.operands.empty() || op.operands[0].kind != Operand::Kind::name) return;
    if (op.op == "Do" && xobjects) {
      QPDFObjectHandle x = xobjects->getKey(op.operands[0].name);
      auto subtype = x.isStream() ? resolve_entry(x, "/Subtype") : std::nullopt;
      if (subtype && subtype->isName() && subtype->getName() == "/Form")
        total = add(total, form(x, resources));
    } else if (op.op == "gs" && states) {
      auto state = as_dict(resolve_entry(*states, op.operands[0].name));
      auto smask = state ? as_dict(resolve_entry(*state, "/SMask")) : std::nullopt;
      QPDFObjectHandle group = smask ? smask->getKey("/G") : QPDFObjectHandle::newNull();
      if (group.isStream()) total = add(total, form(group, resources));
    }
  });
  return total;
}

uint64_t DrawCost::form(QPDFObjectHandle stream, std::optional<QPDFObjectHandle> parent_resources) {
  const ObjId id = stream.getObjGen();
  if (const auto known = forms_.find(id); known != forms_.end()) return known->second;
  // A form already being counted has reached itself; returning 0 here ends the recursion.
  if (!open_.insert(id).second) return 0;
  auto resources = as_dict(resolve_entry(stream, "/Resources"));
  if (!resources) resources = parent_resources;
  const Decoded decoded = decode_stream(stream);
  // A form of 10 operators, one of them drawing a form of 5, costs 15; a page of two operators
  // that both draw it costs 2 + 15 + 15 = 32. A stream that cannot be decoded counts as 1.
  const uint64_t cost = decoded.ok() ? content(decoded.bytes, resources) : 1;
  open_.erase(id);
  forms_[id] = cost;
  return cost;
}

std::optional<uint32_t> first_page_over_draw_budget(QPDF& doc, const std::vector<uint32_t>& pages) {
  const std::vector<QPDFObjectHandle> all = page_dictionaries(doc);
  // The cap lies one above the budget because totals stop at it: with the budget itself as cap, no
  // page could ever compare as greater.
  DrawCost cost(kRenderDrawBudget + 1);
  for (uint32_t index : pages) {
    if (index >= all.size()) continue;
    if (cost.page(all[index]) > kRenderDrawBudget) return index;
  }
  return std::nullopt;
}

}  // namespace qm::pdf
