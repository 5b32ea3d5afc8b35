// quillmark-thumbnailer: renders one document into a PNG of at most <size> pixels a side, apart
// from the application so that a file which hangs or crashes a library can be killed.
//   quillmark-thumbnailer svg|pdf|package <input> <output.png> <size>
// Exit status 0 with the PNG written; 1 when the file gives no picture; 2 on a usage error.
#include <cairo.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <poppler.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillmark/pictures.h"

#if defined(QM_ADDRESS_SANITIZER)
// The rendering libraries keep process-wide caches (fonts) until exit; the sanitizer builds
// must not turn them into a failed exit status.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

// The program bounds itself, so that a hostile file cannot outgrow the machine even when the
// application that waits for it is gone: CPU seconds a little past the application's 15 s wait
// (SIGXCPU at the soft limit, SIGKILL at the hard one), and 1 GiB of address space, ten times
// what a 4096-pixel render with its libraries takes.
constexpr rlim_t kCpuSeconds = 16;
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

void bound_this_process() {
  const rlimit cpu{kCpuSeconds, kCpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);
#if !defined(QM_ADDRESS_SANITIZER)
  // The address sanitizer reserves terabytes of shadow memory: its builds go without.
  const rlimit space{kAddressSpace, kAddressSpace};
  setrlimit(RLIMIT_AS, &space);
#endif
}

struct Fit {
  int width = 0, height = 0;
  double scale = 1;
};

// Fits w × h within size × size, never enlarging.
Fit fit(double w, double h, int size) {
  Fit f;
  if (!(w > 0) || !(h > 0)) return f;
  f.scale = std::min(1.0, std::min(size / w, size / h));
  f.width = std::max(1, static_cast<int>(std::lround(w * f.scale)));
  f.height = std::max(1, static_cast<int>(std::lround(h * f.scale)));
  return f;
}

bool write_png(cairo_surface_t* surface, const char* out) {
  cairo_surface_flush(surface);
  return cairo_surface_write_to_png(surface, out) == CAIRO_STATUS_SUCCESS;
}

int render_svg(const char* in, const char* out, int size) {
  GError* error = nullptr;
  RsvgHandle* svg = rsvg_handle_new_from_file(in, &error);
  if (!svg) {
    if (error) g_error_free(error);
    return 1;
  }
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(svg, &w, &h)) {
    // Sized only by a view box: drawn at the full thumbnail size.
    w = size;
    h = size;
  }
  Fit f = fit(w, h, size);
  if (w < size && h < size && f.width > 0) f = Fit{static_cast<int>(std::lround(w)),
                                                   static_cast<int>(std::lround(h)), 1};
  int status = 1;
  if (f.width > 0) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f.width, f.height);
    cairo_t* cr = cairo_create(surface);
    RsvgRectangle viewport{0, 0, static_cast<double>(f.width), static_cast<double>(f.height)};
    if (rsvg_handle_render_document(svg, cr, &viewport, &error) && write_png(surface, out))
      status = 0;
    if (error) g_error_free(error);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  g_object_unref(svg);
  return status;
}

int render_pdf(const char* in, const char* out, int size) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(in, nullptr, &error);
  if (!uri) {
    if (error) g_error_free(error);
    return 1;
  }
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &error);
  g_free(uri);
  if (!doc) {
    if (error) g_error_free(error);
    return 1;
  }
  int status = 1;
  if (PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0)
                                                               : nullptr) {
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    const Fit f = fit(w, h, size);
    if (f.width > 0) {
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.width, f.height);
      cairo_t* cr = cairo_create(surface);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_scale(cr, f.scale, f.scale);
      poppler_page_render(page, cr);
      if (write_png(surface, out)) status = 0;
      cairo_destroy(cr);
      cairo_surface_destroy(surface);
    }
    g_object_unref(page);
  }
  g_object_unref(doc);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bound_this_process();
  if (argc != 5) {
    std::fprintf(stderr, "usage: quillmark-thumbnailer svg|pdf|package <input> <output.png> <size>\n");
    return 2;
  }
  const std::string kind = argv[1];
  const int size = std::atoi(argv[4]);
  if (size < 1 || size > 4096) return 2;
  if (kind == "svg") return render_svg(argv[2], argv[3], size);
  if (kind == "pdf") return render_pdf(argv[2], argv[3], size);
  if (kind == "package") return qm::write_package_cover(argv[2], argv[3]) ? 0 : 1;
  return 2;
}
