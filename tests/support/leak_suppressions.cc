// Leaks of third-party libraries the sanitizer's leak check leaves out, for every test program,
// the dispatch harness and the benches: fontconfig (the SVG path's fonts) keeps parts of its
// configuration where the checker cannot see them, x265 (behind libheif's HEVC encoder)
// keeps a few process-wide blocks of each encoder it opens, and cairo 1.16 never frees the
// callbacks of a surface observer (the SVG drawing's stop test, 32 bytes each).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libx265.so\nleak:cairo_surface_observer_add_\n";
}
