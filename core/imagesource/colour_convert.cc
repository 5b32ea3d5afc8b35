#include "imagesource/colour_convert.h"

#include <lcms2.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace qm::imgsrc {

namespace {

constexpr size_t kStep = 1 << 20;  // pixels per call, so the count fits lcms2's 32 bits
constexpr size_t kMaxProfileBytes = 16 << 20;  // far above any CMYK profile

// Runs `in_format` samples of `in_profile` (taken by this call; none: Lab D50) into sRGB RGBA.
// `accept` checks the opened profile; `prepare` hands lcms2 a chunk of input in `in_format`.
template <class Accept, class Prepare>
bool to_srgb(std::string_view icc, cmsUInt32Number in_format, size_t in_bytes, const uint8_t* in,
             size_t pixels, uint8_t* rgba, Accept&& accept, Prepare&& prepare) {
  if (icc.size() > std::numeric_limits<cmsUInt32Number>::max()) return false;
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);  // errors stay with this call
  if (!ctx) return false;
  cmsHPROFILE src = icc.empty() ? nullptr
                                : cmsOpenProfileFromMemTHR(ctx, icc.data(),
                                                           static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfileTHR(ctx);
  src = accept(ctx, src);
  cmsHTRANSFORM t = nullptr;
  if (src && out)
    t = cmsCreateTransformTHR(ctx, src, in_format, out, TYPE_RGBA_8, INTENT_PERCEPTUAL, 0);
  if (t && in) {
    for (size_t done = 0; done < pixels; done += kStep) {
      const size_t n = pixels - done < kStep ? pixels - done : kStep;
      for (size_t i = 0; i < n; ++i) rgba[(done + i) * 4 + 3] = 255;
      const void* from = prepare(in + done * in_bytes, n);
      cmsDoTransform(t, from, rgba + done * 4, static_cast<cmsUInt32Number>(n));
    }
  }
  if (t) cmsDeleteTransform(t);
  if (src) cmsCloseProfile(src);
  if (out) cmsCloseProfile(out);
  cmsDeleteContext(ctx);
  return t != nullptr;
}

const void* as_is(const uint8_t* p, size_t) { return p; }

}  // namespace

bool cmyk_to_srgb(std::string_view icc, const uint8_t* cmyk, size_t pixels, bool inverted, uint8_t* rgba) {
  if (icc.empty()) return false;
  return to_srgb(
      icc, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, 4, cmyk, pixels, rgba,
      [](cmsContext, cmsHPROFILE p) -> cmsHPROFILE {
        if (p && cmsGetColorSpace(p) == cmsSigCmykData) return p;
        if (p) cmsCloseProfile(p);
        return nullptr;
      },
      as_is);
}

std::string_view default_cmyk_profile() {
  // Ghostscript's SWOP CMYK profile from Debian's libgs-common, read once.
  static const std::string bytes = [] {
    std::string out;
    std::FILE* f = std::fopen("/usr/share/color/icc/ghostscript/default_cmyk.icc", "rbe");
    if (!f) return out;
    char buffer[1 << 16];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() < kMaxProfileBytes)
      out.append(buffer, n);
    const bool failed = std::ferror(f) != 0 || out.size() >= kMaxProfileBytes;
    std::fclose(f);
    if (failed || !cmyk_to_srgb(out, nullptr, 0, false, nullptr)) out.clear();  // not usable
    return out;
  }();
  return bytes;
}

bool lab_to_srgb(std::string_view icc, const uint8_t* lab, size_t pixels, bool signed_ab, uint8_t* rgba) {
  auto accept = [](cmsContext ctx, cmsHPROFILE p) -> cmsHPROFILE {
    if (p && cmsGetColorSpace(p) == cmsSigLabData) return p;
    if (p) cmsCloseProfile(p);
    return cmsCreateLab4ProfileTHR(ctx, nullptr);  // D50
  };
  // Taken in double precision: lcms2's 8-bit Lab tables are several levels off for saturated
  // colours.
  std::vector<cmsCIELab> chunk;
  auto expand = [signed_ab, &chunk](const uint8_t* p, size_t n) -> const void* {
    chunk.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* s = p + i * 3;
      chunk[i].L = s[0] * (100.0 / 255.0);
      chunk[i].a = signed_ab ? double(int8_t(s[1])) : double(s[1]) - 128.0;
      chunk[i].b = signed_ab ? double(int8_t(s[2])) : double(s[2]) - 128.0;
    }
    return chunk.data();
  };
  return to_srgb(icc, TYPE_Lab_DBL, 3, lab, pixels, rgba, accept, expand);
}

}  // namespace qm::imgsrc
