// The objects reachable from a PDF's trailer, walked with an explicit stack so that chains of
// any length (outlines linked by Next) cost no call depth.
#pragma once

#include <functional>
#include <set>

#include "engine/pdf/qpdf_glue.h"

namespace qm::pdf {

// Visits every container reachable from the trailer once: the trailer, each indirect object
// that is a dictionary, array or stream, and every direct dictionary or array inside them, in
// depth-first order. `visit` may replace references inside the container it is given. With a
// fuse, each container is a step of it (which throws once it has stopped).
void walk_object_graph(QPDF& doc, const std::function<void(QPDFObjectHandle& container)>& visit,
                       PdfWorkFuse* fuse = nullptr);

// The ids of every indirect object reachable from the trailer; steps of `fuse` as above.
std::set<ObjId> reachable_objects(QPDF& doc, PdfWorkFuse* fuse = nullptr);

}  // namespace qm::pdf
