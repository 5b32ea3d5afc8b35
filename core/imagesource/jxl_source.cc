// JPEG XL through libjxl: basic info (size, depth, alpha, orientation) and, for animations, the
// frame headers. No pixels are decoded because only header events are subscribed.
#include <jxl/decode.h>

#include <algorithm>
#include <memory>

#include "base/frame_cap.h"
#include "imagesource/codec.h"
#include "imagesource/signature.h"

namespace qm::imgsrc {

namespace {

// Lets the unique_ptr holders below release the decoder on each early return, the ones inside
// QM_TRY included.
struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};

}  // namespace

bool sniff_jxl(std::string_view b) {
  return has_magic(b, ImageType::jxl);
}

// Feeds the whole file once, then steps through decoder events. A still picture ends the loop at
// its basic info; an animation goes on so that its frames can be counted.
Expected<SourceInfo> read_jxl_info(std::string_view b, const SourceLimits& limits) {
  std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(nullptr));
  if (!dec) return reader_error("jxl", "out of memory");
  // Keeping the orientation makes libjxl report the size as stored, so the orientation has to
  // travel separately in the frame properties.
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FRAME) != JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size()) !=
          JXL_DEC_SUCCESS)
    return reader_error("jxl", "decoder set-up failed");
  JxlDecoderCloseInput(dec.get());

  // Empty until the basic info is read. This decides below whether a decoder error fails the call
  // or merely ends the frame count.
  std::optional<FrameProperties> props;
  bool animated = false;
  uint64_t frames = 0;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo bi;
      if (JxlDecoderGetBasicInfo(dec.get(), &bi) != JXL_DEC_SUCCESS)
        return reader_error("jxl", "unreadable basic info");
      QM_TRY(check_frame_size("jxl", bi.xsize, bi.ysize, limits));
      FrameProperties p;
      p.width = bi.xsize;
      p.height = bi.ysize;
      p.depth = bi.bits_per_sample;
      // Integer samples have no exponent bits, so a nonzero count marks floating point.
      p.is_float = bi.exponent_bits_per_sample > 0;
      p.has_alpha = bi.alpha_bits > 0;
      p.orientation = static_cast<uint16_t>(bi.orientation >= 1 && bi.orientation <= 8 ? bi.orientation : 1);
      p.color_model = bi.num_color_channels == 1 ? "Gray" : "RGB";
      props = std::move(p);
      animated = bi.have_animation;
      if (!animated) break;
    } else if (status == JXL_DEC_FRAME) {
      // The count goes up before the test: with a limit of 100, the 101st frame header is the one
      // that fails.
      if (++frames > limits.max_frames) return animation_too_many_frames(limits.max_frames);
    } else if (status == JXL_DEC_ERROR && !props) {
      // Only an error before the basic info is fatal. After it, the frames counted so far are
      // reported.
      return reader_error("jxl", "unreadable file");
    } else {
      break;  // success, more input needed (a cut-short file) or an error after the header
    }
  }
  if (!props) return reader_error("jxl", "the file is cut short");
  SourceInfo info;
  info.type = ImageType::jxl;
  // An animation cut off before its first frame header still gets one frame. All entries share the
  // same properties, since they come from the single basic info.
  info.frames.assign(animated ? std::max<uint64_t>(frames, 1) : 1, FrameInfo{*props, GainMapKind::none});
  return info;
}

// `props` must describe this same file: its depth chooses the sample type and its size fixes the
// output buffer, which is checked against libjxl's own figure before use.
Expected<DecodedFrame> decode_jxl_frame(std::string_view b, size_t index, const FrameProperties& props,
                                  const SourceLimits& limits) {
  std::unique_ptr<JxlDecoder, DecoderDeleter> dec(JxlDecoderCreate(nullptr));
  if (!dec) return reader_error("jxl", "out of memory");
  // A depth of 8 or less decodes to bytes, while 10, 12 or 32 bits decode to 16-bit samples.
  const bool sixteen = props.depth > 8;
  DecodedFrame frame;
  QM_TRY(prepare_frame("jxl", props.width, props.height, sixteen, limits, frame));
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(b.data()), b.size()) != JXL_DEC_SUCCESS)
    return decode_error("jxl", "decoder set-up failed");
  JxlDecoderCloseInput(dec.get());
  // Skipping past the last frame shows up in the loop as success without a full image, reported as
  // "no such frame".
  if (index > 0) JxlDecoderSkipFrames(dec.get(), index);
  // Four interleaved channels with no row padding: 100 × 50 pixels take 20,000 bytes at 8 bits and
  // 40,000 at 16.
  const JxlPixelFormat format{4, sixteen ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_COLOR_ENCODING) {
      size_t size = 0;
      // Asks for the profile of the pixels as they are handed out. A missing, unreadable or over
      // 64 MiB profile is no error; the frame just carries none.
      if (JxlDecoderGetICCProfileSize(dec.get(), &format, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
              JXL_DEC_SUCCESS && size > 0 && size <= (64u << 20)) {
        std::string icc(size, '\0');
        if (JxlDecoderGetColorAsICCProfile(dec.get(), &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                           reinterpret_cast<uint8_t*>(icc.data()), size) == JXL_DEC_SUCCESS)
          frame.icc = std::move(icc);
      }
    } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      size_t size = 0;
      void* out = sixteen ? static_cast<void*>(frame.pixels16.data()) : frame.pixels8.data();
      const size_t have = sixteen ? frame.pixels16.size() * 2 : frame.pixels8.size();
      // libjxl writes straight into the frame, so its byte count must equal the buffer's exactly
      // before the pointer is handed over.
      if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS || size != have ||
          JxlDecoderSetImageOutBuffer(dec.get(), &format, out, size) != JXL_DEC_SUCCESS)
        return decode_error("jxl", "unexpected frame layout");
    } else if (status == JXL_DEC_FULL_IMAGE) {
      break;
    } else if (status == JXL_DEC_SUCCESS) {
      return reader_error("jxl", "no such frame");
    } else {
      return decode_error("jxl", status == JXL_DEC_NEED_MORE_INPUT ? "the file is cut short" : "unreadable file");
    }
  }
  frame.grey = props.color_model == "Gray";
  return frame;
}

}  // namespace qm::imgsrc
