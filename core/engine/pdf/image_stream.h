// Reading and writing image XObjects through qpdf: what an image stream's dictionary says (its
// size, filters, colour space, masks), its stored and decoded bytes, and the stream replaced by
// a new encoding. The image pass decides; this file only reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/pdf/qpdf_glue.h"

namespace qm::pdf {

// The colour space as the pass sees it.
struct ColorSpaceKind {
  enum class Kind : uint8_t { unsupported, components, gray, rgb, cmyk };
  Kind kind = Kind::unsupported;
  uint64_t n = 0;  // components only

  // Samples per pixel; 0 for unsupported.
  uint64_t samples() const;
};

// The "ColorSpace" entry (none when absent) followed through references.
ColorSpaceKind read_color_space(std::optional<QPDFObjectHandle> entry);

// Stream objects whose Subtype is the name Image, ascending.
std::vector<ObjId> image_object_ids(QPDF& doc);

// True when any filter name is /DCT or /DCTDecode.
bool has_dct_filter(const std::vector<std::string>& filters);

// Pages (from 0, in page order) whose own resources hold an image over kMaxWorkPixels: the pass
// leaves such images alone, and drawing one would take its whole size in memory. Each page and
// image a step of `fuse` (which throws once it has stopped).
std::set<uint32_t> pages_with_oversized_images(QPDF& doc, PdfWorkFuse* fuse = nullptr);

// The indirect objects the images use as soft masks and as masks.
struct ImageMasks {
  std::set<ObjId> soft, stencil;
};
ImageMasks image_masks(QPDF& doc, const std::vector<ObjId>& ids);

// What an image stream's dictionary says.
struct ImageStreamFacts {
  std::optional<uint32_t> width, height;       // truncated into 32 bits
  std::vector<std::string> filters;            // the Filter names, in order
  std::optional<QPDFObjectHandle> colour_space;  // the ColorSpace entry
  bool image_mask = false;                     // ImageMask true
  bool smask_in_data = false;                  // a JPX image's own mask
  bool colour_key = false;                     // Mask is an array of colour ranges
  bool matte = false;                          // its soft mask has a Matte
  bool colour_transform = false;               // the DCT layer's parameters set ColorTransform
  uint32_t bits = 8;                           // BitsPerComponent
  // The filters are [layers..., /DCTDecode] with Flate or ASCII layers without parameters.
  bool dct_under_plain_layers = false;
  // Every filter is one the pass decodes (Flate, LZW, ASCII85, ASCIIHex, RunLength).
  bool filters_known = false;
};
ImageStreamFacts read_image_stream(QPDFObjectHandle stream);

// True when the filter list names any of `names`.
bool any_filter(const std::vector<std::string>& filters, std::initializer_list<const char*> names);

// The stored bytes of a stream whose only filter is Flate, checked whole: qpdf hands back what
// it inflated before an error. False when the Flate data is damaged.
bool flate_data_whole(QPDFObjectHandle stream);

// A new encoding of an image.
struct ImageCandidate {
  std::string bytes;
  QPDFObjectHandle decode_parms = QPDFObjectHandle::newNull();
  const char* filter = "/FlateDecode";
  bool resized = false;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Replaces object `id`'s data, filter and parameters with `c` (and its size when resized);
// false when the object is no longer a stream.
bool rewrite_image_stream(QPDF& doc, ObjId id, const ImageCandidate& c);

}  // namespace qm::pdf
