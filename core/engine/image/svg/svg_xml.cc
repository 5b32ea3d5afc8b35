#include "engine/image/svg/svg_xml.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

namespace qm {

namespace {

struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// What the watched element callback sees through the context's user slot.
struct ReadWatch {
  const CancelTest* cancel;
  unsigned elements = 0;
  bool stopped = false;
};

// libxml2's own tree builder for each element, then every kSvgElementsPerCancelAsk elements the
// cancel test; a true halts the parser, which then builds nothing more.
void start_element_watched(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                           const xmlChar* uri, int nb_namespaces, const xmlChar** namespaces,
                           int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes,
                        nb_defaulted, attributes);
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* watch = static_cast<ReadWatch*>(ctxt->_private);
  if (++watch->elements % kSvgElementsPerCancelAsk != 0 || watch->stopped || !(*watch->cancel)())
    return;
  watch->stopped = true;
  xmlStopParser(ctxt);
}

}  // namespace

void SvgXmlFree::operator()(_xmlDoc* doc) const { xmlFreeDoc(doc); }

SvgXmlDoc read_svg_xml(std::string_view text, const CancelTest& cancel) {
  if (text.size() > INT_MAX) return nullptr;
  // Never NOENT (entity expansion), DTDLOAD (outside files) or HUGE (no depth or size limits);
  // errors stay out of standard error.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  if (!cancel)
    return SvgXmlDoc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  // The same read on a context of its own, whose element callback asks the test.
  std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt || !ctxt->sax) return nullptr;
  ReadWatch watch{&cancel};
  ctxt->_private = &watch;
  ctxt->sax->startElementNs = start_element_watched;
  SvgXmlDoc doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                  "UTF-8", options));
  if (watch.stopped) return nullptr;
  return doc;
}

}  // namespace qm
