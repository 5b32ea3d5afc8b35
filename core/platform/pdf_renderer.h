// The system's PDF renderer: a document opened from bytes, its page count, and one page drawn on
// white into an RGBA8 bitmap at about 96 pixels per inch (at most about 3,000,000 pixels), with
// the crop box and the page's rotation applied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qm {

struct PdfBitmap {
  std::vector<uint8_t> rgba;  // width × height × 4, alpha 255
  uint32_t width = 0;
  uint32_t height = 0;
};

// Why a page did not render.
struct PdfRenderFailure {
  enum class Kind : uint8_t { no_page, empty_box, no_bitmap };
  Kind kind = Kind::no_page;
};

class PdfRenderDocument {
 public:
  // None when the bytes do not open or need a password. The document keeps the bytes.
  static std::unique_ptr<PdfRenderDocument> open(std::string bytes);
  ~PdfRenderDocument();
  PdfRenderDocument(const PdfRenderDocument&) = delete;
  PdfRenderDocument& operator=(const PdfRenderDocument&) = delete;

  uint32_t page_count() const;
  // `index` counts from 0.
  std::variant<PdfBitmap, PdfRenderFailure> render_page(uint32_t index) const;

  struct Impl;

 private:
  explicit PdfRenderDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The render scale in pixels per point of a drawn size in points: 4/3, lowered so that the
// bitmap has about 3,000,000 pixels at most.
double pdf_render_scale(double width_points, double height_points);

}  // namespace qm
