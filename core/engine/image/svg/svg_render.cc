#include "engine/image/svg/svg_render.h"

#include <cairo.h>
#include <gio/gio.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "base/trim.h"
#include "base/work_clock.h"
#include "engine/image/svg/svg_scan.h"

namespace qm {

namespace {

// When no size is given at all.
constexpr float kDefaultSide = 100.0f;
constexpr double kDpi = 96.0;

CoreError svg_error(std::string_view what) {
  return core_error(ErrorCode::engine_failed, "svg: " + std::string(what));
}

// librsvg hands libxml2's text on: "XML parse error: Error domain 1 code 77 on line 1 column 15
// of data: Premature end ...\n". Read as "XML parse error on line 1 column 15: Premature end ...".
std::string library_text(std::string_view text) {
  std::string out(trim(text));
  const size_t domain = out.find("Error domain ");
  const size_t on = domain == std::string::npos ? std::string::npos : out.find(" on line ", domain);
  if (on != std::string::npos) {
    const size_t start = domain >= 2 && out.compare(domain - 2, 2, ": ") == 0 ? domain - 2 : domain;
    out.erase(start, on - start + (start == domain ? 1 : 0));
  }
  if (const size_t of = out.find(" of data:"); of != std::string::npos) out.erase(of, 8);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

CoreError svg_error(GError* error, std::string_view fallback) {
  CoreError e = svg_error(error && error->message ? library_text(error->message) : std::string(fallback));
  if (error) g_error_free(error);
  return e;
}

// The font database: fontconfig's configuration, loaded once and shared by every parse.
void load_fonts_once() {
  static std::once_flag once;
  std::call_once(once, [] { FcInit(); });
}

CoreError cancelled_error() { return core_error(ErrorCode::cancelled, "svg: cancelled"); }

// A stream over the document's bytes that asks the cancel test before each read and fails
// "cancelled" from its first true on: librsvg reads its input a few kilobytes at a time as it
// parses, so a stop ends the parse at its next read.
struct QmWatchedStream {
  GInputStream parent_instance;
  const char* data;
  size_t size;
  size_t at;
  const CancelTest* cancel;
  bool stopped;
};

struct QmWatchedStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QmWatchedStream, qm_watched_stream, G_TYPE_INPUT_STREAM)

gssize qm_watched_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                              GError** error) {
  auto* self = reinterpret_cast<QmWatchedStream*>(stream);
  if (!self->stopped && (*self->cancel)()) self->stopped = true;
  if (self->stopped) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
    return -1;
  }
  const size_t n = std::min<size_t>({count, self->size - self->at, G_MAXSSIZE});
  if (n) std::memcpy(buffer, self->data + self->at, n);
  self->at += n;
  return static_cast<gssize>(n);
}

void qm_watched_stream_class_init(QmWatchedStreamClass* klass) {
  klass->parent_class.read_fn = qm_watched_stream_read;
}

void qm_watched_stream_init(QmWatchedStream* self) {
  self->data = nullptr;
  self->size = 0;
  self->at = 0;
  self->cancel = nullptr;
  self->stopped = false;
}

struct GObjectFree {
  void operator()(void* object) const { g_object_unref(object); }
};

struct CairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// A side in pixels: max(ceil(side × scale), 1), saturated so check_dimensions refuses it.
uint32_t canvas_side(float side, float scale) {
  const float px = std::ceil(side * scale);
  if (!(px >= 1.0f)) return 1;
  if (px >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(px);
}

// The cancel test asked after every drawing operation on the canvas. Once it answers true the
// canvas is finished: librsvg's later operations on it fail at once, so the drawing ends within
// one element's work.
struct CanvasWatch {
  cairo_surface_t* canvas;
  const CancelTest* cancel;
  bool stopped = false;
};

void watch_canvas(cairo_surface_t*, cairo_surface_t*, void* data) {
  auto* watch = static_cast<CanvasWatch*>(data);
  if (watch->stopped || !(*watch->cancel)()) return;
  watch->stopped = true;
  cairo_surface_finish(watch->canvas);
}

uint8_t unpremultiply(uint8_t c, uint8_t a) {
  const double v = std::trunc(c / (a / 255.0) + 0.5);
  return static_cast<uint8_t>(std::min(v, 255.0));
}

}  // namespace

void RsvgHandleFree::operator()(_RsvgHandle* handle) const { g_object_unref(handle); }

Expected<SvgTree> parse_svg_tree(std::string_view bytes, const CancelTest& cancel) {
  load_fonts_once();
  if (cancel && cancel()) return cancelled_error();
  GError* error = nullptr;
  // No base file: librsvg then refuses every reference outside the bytes (data: URLs aside).
  RsvgHandle* handle = nullptr;
  bool stopped = false;
  if (!cancel) {
    handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &error);
  } else {
    // The same parse from a stream that asks the test as librsvg reads it; what librsvg does once
    // the last bytes are read (its style cascade) cannot be stopped, and the test is asked again
    // after it.
    std::unique_ptr<QmWatchedStream, GObjectFree> stream(
        static_cast<QmWatchedStream*>(g_object_new(qm_watched_stream_get_type(), nullptr)));
    stream->data = bytes.data();
    stream->size = bytes.size();
    stream->cancel = &cancel;
    handle = rsvg_handle_new_from_stream_sync(G_INPUT_STREAM(stream.get()), nullptr,
                                              RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    stopped = stream->stopped;
  }
  if (stopped || (cancel && cancel())) {
    if (handle) g_object_unref(handle);
    if (error) g_error_free(error);
    return cancelled_error();
  }
  if (!handle) return svg_error(error, "cannot read the document");
  if (error) g_error_free(error);
  SvgTree tree;
  tree.handle.reset(handle);
  rsvg_handle_set_dpi(handle, kDpi);

  double w = 0, h = 0;
  gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
  RsvgLength lw, lh;
  RsvgRectangle box{};
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0) {
    tree.width = static_cast<float>(w);
    tree.height = static_cast<float>(h);
    return tree;
  }
  rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
  if (has_box && box.width > 0 && box.height > 0) {
    tree.width = static_cast<float>(box.width);
    tree.height = static_cast<float>(box.height);
  } else {
    tree.width = tree.height = kDefaultSide;
  }
  return tree;
}

Expected<RgbaImage> render_svg(const SvgTree& tree, float scale, const CancelTest& cancel) {
  const WorkClock clock(TimedWork::decode);
  const uint32_t width = canvas_side(tree.width, scale);
  const uint32_t height = canvas_side(tree.height, scale);
  QM_TRY(check_dimensions(width, height));
  // cairo draws straight into the picture's buffer (premultiplied ARGB in native-endian 32-bit
  // words, zero-filled: transparent black), which is then turned to straight RGBA in place: one
  // buffer of the canvas's size, never two.
  Bits8 pixels(size_t{width} * height * 4);
  const int stride = static_cast<int>(std::min<uint64_t>(uint64_t{width} * 4, INT32_MAX));
  std::unique_ptr<cairo_surface_t, CairoSurfaceFree> surface(cairo_image_surface_create_for_data(
      pixels.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(std::min<uint32_t>(width, INT32_MAX)),
      static_cast<int>(std::min<uint32_t>(height, INT32_MAX)), stride));
  if (cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width)) != stride ||
      cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return svg_error("cannot make a " + std::to_string(width) + "×" + std::to_string(height) + " canvas");
  CanvasWatch watch{surface.get(), &cancel};
  {
    // With a cancel test librsvg draws through an observer of the canvas, which asks it after
    // each operation; the pixels are the same.
    std::unique_ptr<cairo_surface_t, CairoSurfaceFree> observer;
    if (cancel) {
      observer.reset(cairo_surface_create_observer(surface.get(), CAIRO_SURFACE_OBSERVER_NORMAL));
      if (cairo_surface_status(observer.get()) != CAIRO_STATUS_SUCCESS) return svg_error("cannot watch the canvas");
      for (auto add : {cairo_surface_observer_add_paint_callback, cairo_surface_observer_add_mask_callback,
                       cairo_surface_observer_add_fill_callback, cairo_surface_observer_add_stroke_callback,
                       cairo_surface_observer_add_glyphs_callback})
        add(observer.get(), watch_canvas, &watch);
    }
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(observer ? observer.get() : surface.get()));
    cairo_scale(cr.get(), scale, scale);
    const RsvgRectangle viewport{0.0, 0.0, tree.width, tree.height};
    GError* error = nullptr;
    const bool drawn = rsvg_handle_render_document(tree.handle.get(), cr.get(), &viewport, &error);
    if (watch.stopped || (cancel && cancel())) {
      if (error) g_error_free(error);
      return cancelled_error();
    }
    if (!drawn) return svg_error(error, "cannot render the document");
  }
  cairo_surface_flush(surface.get());
  surface.reset();

  uint8_t* px = pixels.data();
  for (size_t i = 0, n = size_t{width} * height; i < n; ++i, px += 4) {
    uint32_t p;
    std::memcpy(&p, px, 4);
    const auto a = static_cast<uint8_t>(p >> 24);
    const auto r = static_cast<uint8_t>(p >> 16), g = static_cast<uint8_t>(p >> 8),
               b = static_cast<uint8_t>(p);
    px[3] = a;
    if (a == 255) {
      px[0] = r, px[1] = g, px[2] = b;
    } else if (a != 0) {
      px[0] = unpremultiply(r, a), px[1] = unpremultiply(g, a), px[2] = unpremultiply(b, a);
    } else {
      px[0] = px[1] = px[2] = 0;
    }
  }
  return RgbaImage{std::move(pixels), width, height, false};
}

StopOr<RgbaImage> rasterize_svg(std::string_view bytes, std::optional<uint32_t> max_edge,
                                const CancelTest& cancel) {
  if (auto fits = check_svg_size(bytes); !fits.ok()) return Stop::fail(std::move(fits).error());
  auto tree = parse_svg_tree(bytes, cancel);
  if (!tree.ok()) return Stop::fail(std::move(tree).error());
  if (cancel && cancel()) return Stop::cancel();
  float scale = 1.0f;
  const float larger = std::max(tree->width, tree->height);
  if (max_edge && *max_edge != 0 && static_cast<float>(*max_edge) < larger)
    scale = static_cast<float>(*max_edge) / larger;
  const uint64_t canvas = uint64_t{canvas_side(tree->width, scale)} * canvas_side(tree->height, scale);
  const uint64_t layers = svg_layers_per_pixel(bytes);
  if (layers > kMaxSvgLayerPixels / std::max<uint64_t>(canvas, 1))
    return Stop::fail(svg_error("its effects are too costly to draw at " +
                                std::to_string(canvas_side(tree->width, scale)) + "\u00d7" +
                                std::to_string(canvas_side(tree->height, scale)) +
                                " (as many as " + std::to_string(layers) +
                                " layers of the whole canvas)"));
  auto image = render_svg(*tree, scale, cancel);
  if (!image.ok()) {
    if (image.error().code == ErrorCode::cancelled) return Stop::cancel();
    return Stop::fail(std::move(image).error());
  }
  return std::move(*image);
}

}  // namespace qm
