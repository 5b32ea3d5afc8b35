// Leaks of third-party libraries the sanitizer's leak check leaves out, for every test program,
// the dispatch harness and the benches: fontconfig (the SVG path's fonts) keeps parts of its
// configuration where the checker cannot see them, and x265 (behind libheif's HEVC encoder)
// keeps a few process-wide blocks of each encoder it opens.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libx265.so\n";
}
