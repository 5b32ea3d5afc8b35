/*
 * Both public functions share one walk over an explicit stack that starts at the trailer: one
 * passes a visitor, the other keeps the set of ids seen. A container is visited before its
 * children are read, so edits made by the visitor steer the rest of the walk.
 */
#include "engine/pdf/object_graph.h"

#include <vector>

namespace qm::pdf {

namespace {

// Reachable indirect ids are collected into `seen`; visit runs on each container first, so
// children pushed afterwards see any references it rewrote.
void walk(QPDF& doc, std::set<ObjId>& seen,
          const std::function<void(QPDFObjectHandle&)>* visit, PdfWorkFuse* fuse) {
  std::vector<QPDFObjectHandle> stack{doc.getTrailer()};
  while (!stack.empty()) {
    if (fuse) fuse->step();
    QPDFObjectHandle h = std::move(stack.back());
    stack.pop_back();
    if (visit) (*visit)(h);
    auto push = [&](QPDFObjectHandle child) {
      if (child.isIndirect()) {
        // An id is recorded when first met, not when popped, so shared objects are stacked once
        // and reference cycles end.
        if (!seen.insert(child.getObjGen()).second) return;
        // Indirect numbers, strings and other scalars stay in `seen` as reachable but have no
        // children to walk.
        if (child.isDictionary() || child.isArray() || child.isStream()) stack.push_back(child);
      } else if (child.isDictionary() || child.isArray()) {
        stack.push_back(child);
      }
    };
    if (h.isArray()) {
      for (QPDFObjectHandle item : h.getArrayAsVector()) push(item);
    } else {
      QPDFObjectHandle dict = h.isStream() ? h.getDict() : h;
      if (!dict.isDictionary()) continue;
      for (auto& [key, value] : dict.getDictAsMap()) push(value);
    }
  }
}

}  // namespace

void walk_object_graph(QPDF& doc, const std::function<void(QPDFObjectHandle&)>& visit,
                       PdfWorkFuse* fuse) {
  std::set<ObjId> seen;
  walk(doc, seen, &visit, fuse);
}

std::set<ObjId> reachable_objects(QPDF& doc, PdfWorkFuse* fuse) {
  std::set<ObjId> seen;
  walk(doc, seen, nullptr, fuse);
  return seen;
}

}  // namespace qm::pdf
