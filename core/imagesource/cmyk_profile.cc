/*
 * Opens the profile in a private lcms2 context, builds a perceptual transform to sRGB and runs it
 * over the pixels in chunks. Each handle is released on the way out, whether or not a transform
 * was made.
 */
#include "imagesource/cmyk_profile.h"

#include <lcms2.h>

#include <limits>

namespace qm::imgsrc {

bool cmyk_to_srgb(std::string_view icc, const uint8_t* cmyk, size_t pixels, bool inverted, uint8_t* rgba) {
  if (icc.empty() || icc.size() > std::numeric_limits<cmsUInt32Number>::max()) return false;
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);  // errors stay with this call
  if (!ctx) return false;
  cmsHPROFILE in = cmsOpenProfileFromMemTHR(ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE out = cmsCreate_sRGBProfileTHR(ctx);
  cmsHTRANSFORM t = nullptr;
  // A profile for another colour space would not match the four-channel input format, so it leaves
  // `t` null.
  if (in && out && cmsGetColorSpace(in) == cmsSigCmykData)
    t = cmsCreateTransformTHR(ctx, in, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, out, TYPE_RGBA_8,
                              INTENT_PERCEPTUAL, 0);
  if (t) {
    // Row by row, so the sample count fits lcms2's 32-bit count.
    constexpr size_t kStep = 1 << 20;
    for (size_t done = 0; done < pixels; done += kStep) {
      const size_t n = pixels - done < kStep ? pixels - done : kStep;
      // Set here because lcms2 leaves the extra channel untouched unless told to copy alpha.
      for (size_t i = 0; i < n; ++i) rgba[(done + i) * 4 + 3] = 255;
      cmsDoTransform(t, cmyk + done * 4, rgba + done * 4, static_cast<cmsUInt32Number>(n));
    }
    cmsDeleteTransform(t);
  }
  if (in) cmsCloseProfile(in);
  if (out) cmsCloseProfile(out);
  cmsDeleteContext(ctx);
  // The handle is already deleted; it is just compared with null to report success.
  return t != nullptr;
}

}  // namespace qm::imgsrc
