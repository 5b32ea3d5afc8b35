// Poppler (glib binding) draws the page onto a cairo image surface.
#include "platform/pdf_renderer.h"

#include <cairo.h>
#include <poppler.h>

#include <cmath>
#include <mutex>
#include <string>

namespace qm {

namespace {

// A PDF point is 1/72 inch, so this draws at 96 pixels per inch: 96 / 72 = 4/3.
constexpr double kPixelsPerPoint = 4.0 / 3.0;
constexpr double kMaxPixels = 3'000'000.0;

// Poppler fills process-wide tables on first use.
std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}

// Rounds a side to whole pixels and keeps it between 1 and 4,000,000,000, since converting a
// double outside uint32_t's range is undefined.
uint32_t pixels_of(double points, double scale) {
  const double v = std::round(points * scale);
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(v >= 1)) return 1;
  if (v > 4e9) return 4'000'000'000u;
  return static_cast<uint32_t>(v);
}

}  // namespace

// Owns one reference to the poppler document and drops it on destruction.
struct PdfRenderDocument::Impl {
  PopplerDocument* doc = nullptr;
  ~Impl() {
    if (doc) g_object_unref(doc);
  }
};

PdfRenderDocument::PdfRenderDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfRenderDocument::~PdfRenderDocument() = default;

std::unique_ptr<PdfRenderDocument> PdfRenderDocument::open(std::string bytes) {
  // The bytes move into the GBytes, which poppler holds for as long as the document lives.
  auto* owned = new std::string(std::move(bytes));
  // The bytes are not copied: GBytes points into the heap string, and the callback deletes that
  // string when the last reference goes, also when opening fails.
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GError* error = nullptr;
  PopplerDocument* doc = nullptr;
  {
    std::lock_guard<std::mutex> lock(open_mutex());
    doc = poppler_document_new_from_bytes(data, nullptr, &error);
  }
  // Drops this function's own reference; an opened document keeps the bytes alive through its own.
  g_bytes_unref(data);
  // A locked document (POPPLER_ERROR_ENCRYPTED) counts as not opened, like any other error.
  if (error) g_error_free(error);
  if (!doc) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->doc = doc;
  return std::unique_ptr<PdfRenderDocument>(new PdfRenderDocument(std::move(impl)));
}

uint32_t PdfRenderDocument::page_count() const {
  const int n = poppler_document_get_n_pages(impl_->doc);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Pixels per point for a page. An A4 page of 595×842 points makes about 890,000 pixels and keeps
// 4/3. One of 3000×3000 would make 16,000,000, so the scale falls to about 0.577 and each side to
// 1732 pixels.
double pdf_render_scale(double width_points, double height_points) {
  const double pixels = width_points * height_points * kPixelsPerPoint * kPixelsPerPoint;
  // The square root is needed because the scale applies to both sides, so the pixel count changes
  // with its square.
  if (pixels > kMaxPixels) return kPixelsPerPoint * std::sqrt(kMaxPixels / pixels);
  return kPixelsPerPoint;
}

std::variant<PdfBitmap, PdfRenderFailure> PdfRenderDocument::render_page(uint32_t index) const {
  using Kind = PdfRenderFailure::Kind;
  // Poppler takes an int, and a larger index would turn negative in the cast.
  if (index > static_cast<uint32_t>(INT32_MAX)) return PdfRenderFailure{Kind::no_page};
  PopplerPage* page = poppler_document_get_page(impl_->doc, static_cast<int>(index));
  if (!page) return PdfRenderFailure{Kind::no_page};
  // The crop box with the page's rotation applied: a Rotate 90 page is wider than tall.
  double w = 0, h = 0;
  poppler_page_get_size(page, &w, &h);
  // The negated comparisons also refuse NaN. The page holds a reference, so each return from here
  // on has to release it.
  if (!(w > 0.5) || !(h > 0.5)) {
    g_object_unref(page);
    return PdfRenderFailure{Kind::empty_box};
  }
  const double scale = pdf_render_scale(w, h);
  const uint32_t pw = pixels_of(w, scale);
  const uint32_t ph = pixels_of(h, scale);
  cairo_surface_t* surface = nullptr;
  // Cairo takes int sides. A side too large for one leaves the surface null, which the next test
  // reports as no_bitmap.
  if (pw <= INT32_MAX && ph <= INT32_MAX)
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pw),
                                         static_cast<int>(ph));
  // Cairo reports failure through the status of a non-null surface, and that surface must be
  // destroyed as well.
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    if (surface) cairo_surface_destroy(surface);
    g_object_unref(page);
    return PdfRenderFailure{Kind::no_bitmap};
  }
  cairo_t* cr = cairo_create(surface);
  // A new ARGB32 surface is transparent, so the white paper has to be painted before the page.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // From here on the drawing units are points, as poppler expects.
  cairo_scale(cr, scale, scale);
  poppler_page_render(page, cr);
  cairo_destroy(cr);
  g_object_unref(page);
  // Pending drawing must reach the memory before the pixels are read directly.
  cairo_surface_flush(surface);

  // Premultiplied native-endian ARGB over opaque white: the colour is the straight one.
  PdfBitmap bitmap;
  bitmap.width = pw;
  bitmap.height = ph;
  bitmap.rgba.resize(size_t{pw} * ph * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Cairo may pad its rows, so the source advances by stride while the output rows stay packed at
  // pw * 4 bytes.
  const int stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < ph; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    uint8_t* out = bitmap.rgba.data() + size_t(y) * pw * 4;
    for (uint32_t x = 0; x < pw; ++x) {
      // 0xFF336699 becomes the bytes 0x33, 0x66, 0x99, 255.
      const uint32_t p = row[x];
      out[x * 4 + 0] = static_cast<uint8_t>(p >> 16);
      out[x * 4 + 1] = static_cast<uint8_t>(p >> 8);
      out[x * 4 + 2] = static_cast<uint8_t>(p);
      out[x * 4 + 3] = 255;
    }
  }
  cairo_surface_destroy(surface);
  return bitmap;
}

}  // namespace qm
