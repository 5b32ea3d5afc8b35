/*
 * Turns RGBA or grey pictures into JPEG bytes through libjpeg with mozjpeg's extensions, and JPEG
 * bytes back into RGBA pixels, whole or by regions. Each call fills a zeroed job on the heap with
 * libjpeg's state, the error trap and borrowed pointers, then hands it to a run function that sets
 * the jump target and returns false when libjpeg fails or the caller cancels. The caller destroys
 * the libjpeg object afterwards, on success and on failure. A decode runs in two steps on one job:
 * the header is read and its size checked, then buffers are sized from it and the rows are read.
 * Two readers stop short of pixels: one reports the header with an estimated quality, the other
 * walks the markers itself to list the scans.
 */
#include "engine/image/jpeg/jpeg_codec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/image/jpeg/jpeg_markers.h"
#include "imagesource/libjpeg_glue.h"
#include "imagesource/prefault.h"
#include "base/work_clock.h"

namespace qm {

namespace {

using imgsrc::GrowingDest;
using imgsrc::LibjpegTrap;
using imgsrc::MarkerRef;

// An encode's failure, in libjpeg's words (decodes use imgsrc::libjpeg_read_failure).
CoreError failed(const LibjpegTrap& trap) {
  // A cancel leaves libjpeg by the same jump as an error, so the flag has to be looked at before
  // the message.
  if (trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
  return core_error(ErrorCode::engine_failed, imgsrc::trap_message(trap));
}

// Kept outside run_encode's frame so that its contents are still defined after a longjmp. It is
// cleared with memset, so its members must stay plain data, and its pointers are borrowed:
// samples, markers, scans and the cancel test must outlive the encode.
struct EncodeJob {
  LibjpegTrap trap;
  jpeg_compress_struct cinfo;
  GrowingDest dest;
  const unsigned char* samples;  // rows of `components` bytes per pixel
  uint32_t width, height;
  int components;                // 1 (grey) or 4 (RGBA)
  int quality;
  int dc_quality;  // the DC entries' quality when above `quality`
  JpegChroma chroma;
  const MarkerRef* markers;
  size_t marker_count;
  JpegProfile profile;
  bool fixed_scans;
  // The compressor keeps a pointer to this script while it runs, so it lives in the job and not on
  // fixed_script's stack.
  jpeg_scan_info script[2 * MAX_COMPONENTS];  // the fixed progression: two scans a component
  const jpeg_scan_info* given;  // a progression chosen elsewhere, `given_count` scans
  int given_count;
  const std::function<bool()>* cancelled;
};

// Each component's DC alone, then each component's AC in one band, all without successive
// approximation: a few quick passes where the searched scans make dozens.
int fixed_script(jpeg_scan_info* script, int components) {
  // Three components give six scans: 0 to 2 hold coefficient 0 of each component, 3 to 5 hold
  // coefficients 1 to 63. Grey gives two.
  int n = 0;
  for (int band = 0; band < 2; ++band)
    for (int ci = 0; ci < components; ++ci) {
      jpeg_scan_info& scan = script[n++];
      scan = {};
      // A progressive AC scan may carry one component only; the DC scans are kept to the same
      // shape.
      scan.comps_in_scan = 1;
      scan.component_index[0] = ci;
      scan.Ss = band == 0 ? 0 : 1;
      scan.Se = band == 0 ? 0 : DCTSIZE2 - 1;
    }
  return n;
}

// Expects a zeroed job with its inputs filled in. On false the trap tells why, and in both cases
// the caller still has to destroy `cinfo` and free `dest.data`.
bool run_encode(EncodeJob* job) {
  j_compress_ptr c = &job->cinfo;
  c->err = imgsrc::install_trap(&job->trap);
  // Set before the first libjpeg call that can fail. A jump skips destructors, so no local below
  // may own memory.
  if (setjmp(job->trap.jump)) return false;
  jpeg_create_compress(c);
  // The limit, the cancel watch and the destination follow jpeg_create_compress because that call
  // clears the struct and builds its memory manager.
  c->mem->max_memory_to_use = imgsrc::libjpeg_memory_limit();
  imgsrc::watch_cancel(reinterpret_cast<j_common_ptr>(c), &job->trap, job->cancelled);
  imgsrc::use_growing_dest(c, &job->dest);
  c->image_width = job->width;
  c->image_height = job->height;
  c->input_components = job->components;
  // With RGBA input libjpeg skips the fourth byte and writes three components, so `components` is
  // 4 here while `num_components` becomes 3.
  c->in_color_space = job->components == 1 ? JCS_GRAYSCALE : JCS_EXT_RGBA;
  // mozjpeg's default profile sets trellis quantisation, its tables, deringing, progressive
  // scans it searches itself and optimised Huffman tables; the probe keeps the tables and
  // deringing and drops the slow parts. The standard tables come with libjpeg's plain profile.
  const bool plain = job->profile == JpegProfile::sequential || job->profile == JpegProfile::standard;
  // The profile has to be chosen before jpeg_set_defaults, which picks its tables and settings by
  // it.
  if (plain) jpeg_c_set_int_param(c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
  // Resets tables, sampling factors and scans, so every setting below must come after it.
  jpeg_set_defaults(c);
  const int drop = job->chroma == JpegChroma::wide     ? kJpegWideChromaDrop
                   : job->chroma == JpegChroma::coarse ? kJpegCoarseChromaDrop
                                                       : 0;
  // Fills the quantisation tables for one quality, with coarser chroma when the chroma choice asks
  // for it. FALSE lets steps exceed 255 at low qualities.
  const auto set_tables = [&](int quality) {
    if (drop > 0 && job->components != 1) {
      // The chroma table of the lower quality, then both of the luma's, the chroma one put back.
      jpeg_set_quality(c, std::max(1, quality - drop), FALSE);
      // A copy by value: the next jpeg_set_quality writes into the same table storage.
      const JQUANT_TBL chroma = *c->quant_tbl_ptrs[1];
      jpeg_set_quality(c, quality, FALSE);
      *c->quant_tbl_ptrs[1] = chroma;
    } else {
      jpeg_set_quality(c, quality, FALSE);
    }
  };
  // Example: for a DC entry of 16, quality 60 gives a step of 13 and quality 80 one of 6; with
  // `quality` 60 and `dc_quality` 80 the DC step is 6 and the AC steps stay those of 60.
  if (job->dc_quality > job->quality) {
    // The finer quality's DC steps in the tables of the coarser one.
    set_tables(job->dc_quality);
    // Table slots that libjpeg has not allocated are null and are passed over in both loops.
    UINT16 dc[NUM_QUANT_TBLS] = {};
    for (int i = 0; i < NUM_QUANT_TBLS; ++i)
      if (c->quant_tbl_ptrs[i]) dc[i] = c->quant_tbl_ptrs[i]->quantval[0];
    // This rewrites the whole tables, DC entries included, so the saved steps can only be put back
    // after it.
    set_tables(job->quality);
    for (int i = 0; i < NUM_QUANT_TBLS; ++i)
      if (c->quant_tbl_ptrs[i]) c->quant_tbl_ptrs[i]->quantval[0] = dc[i];
  } else {
    set_tables(job->quality);
  }
  switch (job->profile) {
    case JpegProfile::probe:
      jpeg_c_set_bool_param(c, JBOOLEAN_TRELLIS_QUANT, FALSE);
      jpeg_c_set_bool_param(c, JBOOLEAN_TRELLIS_QUANT_DC, FALSE);
      jpeg_c_set_bool_param(c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
      c->optimize_coding = FALSE;  // the standard Huffman tables: one pass, no coefficient buffer
      c->scan_info = nullptr;  // one sequential scan
      c->num_scans = 0;
      break;
    // Drops both trellis passes, then shares the scan and Huffman choices of the best profile.
    case JpegProfile::untrellised:
      jpeg_c_set_bool_param(c, JBOOLEAN_TRELLIS_QUANT, FALSE);
      jpeg_c_set_bool_param(c, JBOOLEAN_TRELLIS_QUANT_DC, FALSE);
      [[fallthrough]];
    case JpegProfile::best:
    case JpegProfile::standard:
      c->optimize_coding = TRUE;
      // A given progression comes before the fixed script, and that before the search. The scan
      // search is turned off for the first two so that the list is written as it stands.
      if (job->given_count > 0) {
        jpeg_c_set_bool_param(c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
        c->num_scans = job->given_count;
        c->scan_info = job->given;
      } else if (job->fixed_scans) {
        jpeg_c_set_bool_param(c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
        c->num_scans = fixed_script(job->script, c->num_components);
        c->scan_info = job->script;
      } else {
        // Must be on before jpeg_simple_progression, which then builds the candidate scans of the
        // search instead of the ordinary progression.
        jpeg_c_set_bool_param(c, JBOOLEAN_OPTIMIZE_SCANS, TRUE);
        jpeg_simple_progression(c);
      }
      break;
    // The defaults of the plain profile stand as jpeg_set_defaults left them.
    case JpegProfile::sequential:
      break;
  }
  if (job->components != 1) {
    // Coarse chroma keeps full resolution and saves bytes through its table alone. Luma factors of
    // 2 × 1 give 4:2:2, 2 × 2 give 4:2:0.
    const bool full = job->chroma == JpegChroma::full || job->chroma == JpegChroma::coarse;
    c->comp_info[0].h_samp_factor = full ? 1 : 2;
    c->comp_info[0].v_samp_factor = full || job->chroma == JpegChroma::wide ? 1 : 2;
    for (int i = 1; i < 3; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(c, TRUE);
  // libjpeg accepts extra markers only between the start of compression and the first row.
  imgsrc::write_markers(c, job->markers, job->marker_count);
  const size_t stride = size_t{job->width} * job->components;
  // libjpeg advances `next_scanline` itself, so the loop needs no counter of its own that a jump
  // could leave undefined.
  while (c->next_scanline < c->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job->samples + c->next_scanline * stride);
    jpeg_write_scanlines(c, &row, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

// One job serves the header step and the pixel step, so `data` must stay valid until the
// decompressor is destroyed.
struct DecodeJob {
  LibjpegTrap trap;
  jpeg_decompress_struct dinfo;
  const unsigned char* data;
  size_t size;
  // TRUE makes a file holding only tables a libjpeg error; FALSE reports it through
  // `header_status` instead.
  boolean require_image;
  int header_status;
  unsigned char* out;  // width × height × 4, owned by the caller
  const std::function<bool()>* cancelled;
};

// Leaves the decompressor open on success, ready for one of the pixel runs.
bool run_read_header(DecodeJob* job) {
  j_decompress_ptr d = &job->dinfo;
  d->err = imgsrc::install_trap(&job->trap);
  if (setjmp(job->trap.jump)) return false;
  jpeg_create_decompress(d);
  d->mem->max_memory_to_use = imgsrc::libjpeg_memory_limit();
  imgsrc::watch_cancel(reinterpret_cast<j_common_ptr>(d), &job->trap, job->cancelled);
  // Empty input raises a libjpeg error here, which comes back as false through the jump.
  jpeg_mem_src(d, job->data, static_cast<unsigned long>(job->size));
  job->header_status = jpeg_read_header(d, job->require_image);
  return true;
}

// Starts an RGBA decode at the stored size; false, with the trap's text, for any other output.
// Called under the caller's setjmp: libjpeg's errors jump back there.
bool start_rgba_output(DecodeJob* job) {
  j_decompress_ptr d = &job->dinfo;
  // Reading the header sets a default output space, so this comes after it and before the decode
  // starts.
  d->out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(d);
  // The callers size their buffers from the stored width and height at four bytes a pixel; any
  // other output would not match them.
  if (d->output_width != d->image_width || d->output_height != d->image_height ||
      d->output_components != 4) {
    // This failure does not pass through libjpeg's error handler, so the trap gets its text by
    // hand.
    std::strcpy(job->trap.text, "unexpected output size");
    return false;
  }
  return true;
}

bool run_decode_pixels(DecodeJob* job) {
  j_decompress_ptr d = &job->dinfo;
  // The jump target set by run_read_header died when that function returned, so each pixel run
  // sets its own.
  if (setjmp(job->trap.jump)) return false;
  if (!start_rgba_output(job)) return false;
  const size_t stride = size_t{d->output_width} * 4;
  while (d->output_scanline < d->output_height) {
    JSAMPROW row = job->out + d->output_scanline * stride;
    jpeg_read_scanlines(d, &row, 1);
  }
  jpeg_finish_decompress(d);
  return true;
}

// A region's rows land in its own buffer (width × height × 4 bytes, owned by the caller).
struct RegionOut {
  uint32_t x, y, width, height;
  unsigned char* pixels;
};

// Decodes each line once into `row`, as wide as the picture, and copies the parts that regions
// need, so overlapping regions cost no second decode. Regions must lie inside the picture, since
// the copy does not test columns.
bool run_decode_regions(DecodeJob* job, unsigned char* row, const RegionOut* regions, size_t count) {
  j_decompress_ptr d = &job->dinfo;
  if (setjmp(job->trap.jump)) return false;
  if (!start_rgba_output(job)) return false;
  // Rows under the last region are read too: jpeg_finish_decompress raises an error while rows are
  // outstanding.
  while (d->output_scanline < d->output_height) {
    const JDIMENSION y = d->output_scanline;
    JSAMPROW r = row;
    jpeg_read_scanlines(d, &r, 1);
    for (size_t i = 0; i < count; ++i) {
      const RegionOut& g = regions[i];
      // The first test keeps the unsigned subtraction from wrapping. A region at y 10 of height 5
      // takes rows 10 to 14; at row 15 the difference is 5 and it is skipped.
      if (y < g.y || y - g.y >= g.height) continue;
      // Example: row 12 of a region at y 10 and 20 pixels wide lands at byte 2 × 20 × 4 = 160.
      std::memcpy(g.pixels + size_t{y - g.y} * g.width * 4, row + size_t{g.x} * 4, size_t{g.width} * 4);
    }
  }
  jpeg_finish_decompress(d);
  return true;
}

// Releases the decompressor on every path of the C++ caller.
struct DecodeGuard {
  // The guard must be declared after the job's owner, so that it runs before the job is freed.
  DecodeJob* job;
  ~DecodeGuard() { jpeg_destroy_decompress(&job->dinfo); }
};

std::unique_ptr<DecodeJob> new_decode_job(std::string_view bytes, const CancelTest* cancel,
                                          boolean require_image) {
  auto job = std::make_unique<DecodeJob>();
  // Zeroes let jpeg_destroy_decompress run harmlessly even if the decompressor was never created.
  std::memset(job.get(), 0, sizeof(DecodeJob));
  job->cancelled = cancel;
  job->data = reinterpret_cast<const unsigned char*>(bytes.data());
  job->size = bytes.size();
  job->require_image = require_image;
  return job;
}

// Reads the header of a pixel decode and checks its size.
Status read_pixel_header(DecodeJob* job) {
  if (!run_read_header(job)) return imgsrc::libjpeg_read_failure(job->trap);
  if (job->header_status != JPEG_HEADER_OK)
    return core_error(ErrorCode::engine_failed, "no image in the JPEG file");
  // Runs before the callers multiply the width and height into buffer sizes.
  return check_dimensions(job->dinfo.image_width, job->dinfo.image_height);
}

}  // namespace

// Counts whole coding units, as libjpeg pads the edges. With 2-byte coefficients a block takes 128
// bytes, so 100 × 100 pixels need 13 × 13 × 128 = 21,632 bytes in grey and 7 × 7 × 6 × 128 =
// 37,632 in 4:2:0.
uint64_t jpeg_coefficient_bytes(uint32_t width, uint32_t height, bool grey, JpegChroma chroma) {
  constexpr uint64_t kBlockBytes = DCTSIZE2 * sizeof(JCOEF);
  // Blocks of a plane cut into units of `w` × `h` pixels, `blocks` blocks each.
  const auto units = [&](uint64_t w, uint64_t h, uint64_t blocks) {
    // Rounds up in 64 bits, so a width near the 32-bit limit does not wrap.
    return (width + w - 1) / w * ((height + h - 1) / h) * blocks;
  };
  if (grey) return units(8, 8, 1) * kBlockBytes;
  switch (chroma) {
    case JpegChroma::full:
    // A 4:4:4 unit holds one block of each component, a 4:2:2 unit two luma and two chroma blocks,
    // a 4:2:0 unit four luma and two chroma.
    case JpegChroma::coarse: return units(8, 8, 3) * kBlockBytes;
    case JpegChroma::wide: return units(16, 8, 4) * kBlockBytes;
    case JpegChroma::half: break;
  }
  return units(16, 16, 6) * kBlockBytes;
}

// Applies libjpeg's quality scaling to the luma table's first entry, 16. Quality 85 scales by 30
// and gives 530 / 100 = 5; quality 50 gives 16; quality 100 scales to 0 and is raised to 1.
int jpeg_luma_dc_step(int quality) {
  quality = std::clamp(quality, 1, 100);
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  return std::clamp((16 * scale + 50) / 100, 1, 255);
}

// Walks down to the lowest quality whose luma DC step stays under 4/3 of the starting one. From
// 85, step 5, it passes 82 to 80 at step 6 (18 < 20) and stops before 79 at step 7 (21), returning
// 80.
int jpeg_gentle_dc_floor(int quality) {
  quality = std::clamp(quality, 1, 100);
  // Fixed before the loop, so the allowance is measured from the starting quality and does not
  // compound.
  const int step = jpeg_luma_dc_step(quality);
  while (quality > 1 && 3 * jpeg_luma_dc_step(quality - 1) < 4 * step) --quality;
  return quality;
}

JpegProfile affordable_profile(JpegProfile profile, uint32_t width, uint32_t height, bool grey,
                               JpegChroma chroma) {
  if (profile != JpegProfile::best) return profile;
  // Counts the RGBA pixels and two sets of coefficients. A 4000 × 3000 picture in 4:2:0 comes to
  // 48,000,000 + 2 × 36,096,000 = 120,192,000 bytes. A sum equal to the budget still keeps the
  // best profile.
  const uint64_t held =
      uint64_t{width} * height * 4 + 2 * jpeg_coefficient_bytes(width, height, grey, chroma);
  return held > kJpegEncodeBudget ? JpegProfile::untrellised : profile;
}

Expected<std::string> encode_jpeg(const RgbaImage& image, JpegChroma chroma, const KeptMetadata& kept,
                                  float quality, JpegProfile profile, const CancelTest& cancel,
                                  int dc_quality, bool fixed_scans, const std::vector<JpegScan>& scans) {
  const WorkClock clock(TimedWork::encode);
  if (auto ok = check_dimensions(image.width, image.height); !ok.ok()) return std::move(ok).error();
  // Holds the 8-bit copy when the picture has another depth; `rgba` may point at it, so it must
  // live until the encode ends.
  Bits8 converted;
  const Bits8* rgba = image.bits8();
  if (!rgba) {
    converted = pixels_to_8bit(image);
    rgba = &converted;
  }
  const size_t pixels = size_t{image.width} * image.height;
  // libjpeg reads rows through a bare pointer and cannot see where the buffer ends.
  if (rgba->size() < pixels * 4)
    return core_error(ErrorCode::engine_failed, "libjpeg: pixel buffer smaller than the image");
  Bits8 grey;
  if (image.grey) {
    grey.resize(pixels);
    // The first channel stands for the whole pixel in a grey picture.
    for (size_t i = 0; i < pixels; ++i) grey[i] = (*rgba)[i * 4];
  }
  const std::vector<JpegMarker> markers = write_jpeg_markers(kept);
  const std::vector<MarkerRef> refs = imgsrc::marker_refs(markers);

  imgsrc::ScanBuffers scan_buffers;  // freed when the encode fails part-way
  // The given progression, for the components the encode writes.
  std::vector<jpeg_scan_info> given;
  // Components as written to the file, not the four bytes per input pixel.
  const int components = image.grey ? 1 : 3;
  for (const JpegScan& scan : scans) {
    jpeg_scan_info info{};
    info.comps_in_scan = scan.components;
    // The second bound keeps the copy inside the array even when the count is out of range; `fits`
    // turns such a scan down just after.
    for (int i = 0; i < scan.components && i < MAX_COMPS_IN_SCAN; ++i)
      info.component_index[i] = scan.component[size_t(i)];
    info.Ss = scan.ss;
    info.Se = scan.se;
    info.Ah = scan.ah;
    info.Al = scan.al;
    const bool fits = scan.components >= 1 && scan.components <= MAX_COMPS_IN_SCAN &&
                      std::all_of(info.component_index, info.component_index + scan.components,
                                  [&](int ci) { return ci < components; });
    if (!fits) {
      // One unfit scan drops the whole list, since the remaining scans could leave coefficients
      // unwritten. A colour progression naming component 1 is dropped this way for a grey picture.
      given.clear();
      break;
    }
    given.push_back(info);
  }
  auto job = std::make_unique<EncodeJob>();
  // A fresh job of these settings, taking the given progression or, when empty, the search.
  const auto fill = [&](std::span<const jpeg_scan_info> progression) {
    // Also forgets the output pointer and libjpeg's state, so both must be released before a
    // second fill.
    std::memset(job.get(), 0, sizeof(EncodeJob));
    job->samples = image.grey ? grey.data() : rgba->data();
    job->width = image.width;
    job->height = image.height;
    job->components = image.grey ? 1 : 4;
    // The fraction is cut off: 85.9 encodes at 85.
    job->quality = static_cast<int>(quality);
    job->dc_quality = std::min(dc_quality, 100);
    job->chroma = chroma;
    job->profile = affordable_profile(profile, image.width, image.height, image.grey, chroma);
    job->fixed_scans = fixed_scans;
    // Points into the caller's vector, which must not change until the encode is over.
    job->given = progression.data();
    job->given_count = int(progression.size());
    job->cancelled = &cancel;
    job->markers = refs.data();
    job->marker_count = refs.size();
  };
  fill(given);
  bool ok = run_encode(job.get());
  // Needed after failure as well as success. The trap and the output buffer are held apart from
  // libjpeg's own memory and can still be read.
  jpeg_destroy_compress(&job->cinfo);
  if (!ok && job->given_count > 0 && !job->trap.was_cancelled) {
    // The library refused the progression: the usual search writes the same coefficients.
    std::free(job->dest.data);
    // With an empty list the job uses the fixed script if `fixed_scans` is set, and the search
    // otherwise. The partial output is freed first because the fill clears its pointer.
    fill({});
    ok = run_encode(job.get());
    jpeg_destroy_compress(&job->cinfo);
  }
  Expected<std::string> result = ok ? Expected<std::string>(std::string(
                                          reinterpret_cast<const char*>(job->dest.data), job->dest.size))
                                    : Expected<std::string>(failed(job->trap));
  // The result already holds its own copy, and freeing a null pointer does nothing when no output
  // was made.
  std::free(job->dest.data);
  return result;
}

namespace {

// The quality of libjpeg's scaling of the standard luma table nearest `table` (natural order).
int nearest_ijg_quality(const JQUANT_TBL& table) {
  static constexpr unsigned kLuma[DCTSIZE2] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  int best = 0;
  uint64_t best_gap = UINT64_MAX;
  // Scales the table for all 100 qualities and keeps the one with the smallest sum of absolute
  // differences. At 85 the entry 16 becomes 5 and 99 becomes 30. On a tie the lower quality stays,
  // as only a smaller gap replaces it.
  for (int q = 1; q <= 100; ++q) {
    const long scale = q < 50 ? 5000 / q : 200 - q * 2;
    uint64_t gap = 0;
    for (int i = 0; i < DCTSIZE2; ++i) {
      const long v = std::clamp((long(kLuma[i]) * scale + 50) / 100, 1L, 255L);
      gap += uint64_t(std::labs(v - long(table.quantval[i])));
    }
    if (gap < best_gap) best = q, best_gap = gap;
  }
  return best;
}

}  // namespace

// Walks the file marker by marker without decoding. Malformed or cut-off structure gives an empty
// list rather than the scans found so far.
std::vector<JpegScan> read_jpeg_scans(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::vector<JpegScan> scans;
  std::vector<uint8_t> ids;  // the frame's component identifiers, in order
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return {};
  size_t at = 2;
  while (at + 4 <= n) {
    if (b[at] != 0xFF) return {};
    const uint8_t code = b[at + 1];
    if (code == 0xFF) {  // fill byte
      // Moves one byte only, so the second 0xFF can be the start of the real marker.
      ++at;
      continue;
    }
    // Reached when bytes follow the end marker; when it closes the file, fewer than four bytes
    // remain and the loop condition ends the walk.
    if (code == 0xD9) break;  // EOI
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {  // no length field
      at += 2;
      continue;
    }
    const size_t length = size_t{b[at + 2]} << 8 | b[at + 3];
    // The length counts its own two bytes, so less than 2 would wrap `size`. The second test keeps
    // every read through `seg` inside the input.
    if (length < 2 || at + 2 + length > n) return {};
    const unsigned char* seg = b + at + 4;
    const size_t size = length - 2;
    // Frame headers share this range with the Huffman table, reserved and arithmetic conditioning
    // markers, which are left out. A second frame header ends the read with an empty list.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (size < 6 || !ids.empty()) return {};
      const size_t count = seg[5];
      // Six fixed bytes, then three per component: a colour frame needs 15.
      if (count == 0 || size < 6 + 3 * count) return {};
      for (size_t i = 0; i < count; ++i) ids.push_back(seg[6 + 3 * i]);
    }
    // For a scan header this lands on the first entropy-coded byte, while `seg` still points at
    // the header's fields.
    at += 2 + length;
    if (code != 0xDA) continue;
    const size_t count = size >= 1 ? seg[0] : 0;
    // A scan header has its count, two bytes per component and three closing bytes: 10 for three
    // components. It needs the frame's identifiers to have been read before it.
    if (ids.empty() || count == 0 || count > 4 || size < 1 + 2 * count + 3) return {};
    JpegScan scan;
    scan.components = uint8_t(count);
    for (size_t i = 0; i < count; ++i) {
      const auto found = std::find(ids.begin(), ids.end(), seg[1 + 2 * i]);
      if (found == ids.end()) return {};
      // Stores the position in the frame, not the identifier: with identifiers 1, 2, 3, identifier
      // 2 becomes 1. Encoding takes these positions as component indices.
      scan.component[i] = uint8_t(found - ids.begin());
    }
    scan.ss = seg[1 + 2 * count];
    scan.se = seg[2 + 2 * count];
    // One byte holds both values: 0x21 gives `ah` 2 and `al` 1.
    scan.ah = seg[3 + 2 * count] >> 4;
    scan.al = seg[3 + 2 * count] & 15;
    scans.push_back(scan);
    // The entropy-coded data runs to the next marker other than a stuffed zero or a restart.
    while (at + 1 < n && !(b[at] == 0xFF && b[at + 1] != 0 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7))) ++at;
    // The data ran out with no marker after it.
    if (at + 1 >= n) return {};
  }
  if (ids.empty()) return {};
  return scans;
}

Expected<JpegHeader> read_jpeg_header(std::string_view bytes) {
  auto job = new_decode_job(bytes, nullptr, TRUE);
  DecodeGuard guard{job.get()};
  if (!run_read_header(job.get())) return imgsrc::libjpeg_read_failure(job->trap);
  const jpeg_decompress_struct& d = job->dinfo;
  // The table number comes from the file and its slot may be empty, so both are tested; without a
  // luma table the quality is reported as 0.
  const JQUANT_TBL* luma = d.comp_info && d.num_components > 0 && d.comp_info[0].quant_tbl_no >= 0 &&
                                   d.comp_info[0].quant_tbl_no < NUM_QUANT_TBLS
                               ? d.quant_tbl_ptrs[d.comp_info[0].quant_tbl_no]
                               : nullptr;
  return JpegHeader{d.image_width, d.image_height,
                    d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK,
                    d.jpeg_color_space == JCS_GRAYSCALE, luma ? nearest_ijg_quality(*luma) : 0};
}

Bits8 prefaulted_bits8(size_t bytes) {
  Bits8 out;
  // Gives capacity but no elements: the returned buffer has size 0 and the caller resizes it
  // within that capacity.
  out.reserve(bytes);
  imgsrc::prefault_pages(out.data(), bytes);
  return out;
}

Expected<RgbaImage> decode_jpeg(std::string_view bytes, const CancelTest& cancel) {
  RgbaImage out;
  if (auto ok = decode_jpeg_into(bytes, out, cancel); !ok.ok()) return std::move(ok).error();
  return out;
}

// Reuses the pixel buffer of `out` when it is large enough, which spares allocations over repeated
// decodes. On failure `out` is reset to an empty picture, so no partly written rows remain.
Status decode_jpeg_into(std::string_view bytes, RgbaImage& out, const CancelTest& cancel) {
  const WorkClock clock(TimedWork::decode);
  auto job = new_decode_job(bytes, &cancel, FALSE);
  DecodeGuard guard{job.get()};
  if (auto ok = read_pixel_header(job.get()); !ok.ok()) {
    out = RgbaImage{};
    return std::move(ok).error();
  }
  const uint32_t width = job->dinfo.image_width, height = job->dinfo.image_height;
  Bits8* pixels = std::get_if<Bits8>(&out.pixels);
  // A picture holding another pixel type is switched to 8-bit, discarding its old pixels.
  if (!pixels) pixels = &out.pixels.emplace<Bits8>();
  const size_t size = size_t{width} * height * 4;
  if (pixels->capacity() < size) *pixels = prefaulted_bits8(size);  // the decode writes every byte
  pixels->resize(size);
  out.width = width;
  out.height = height;
  out.grey = job->dinfo.jpeg_color_space == JCS_GRAYSCALE;
  // Taken after the resize, which may move the buffer.
  job->out = pixels->data();
  if (!run_decode_pixels(job.get())) {
    out = RgbaImage{};
    return imgsrc::libjpeg_read_failure(job->trap);
  }
  return {};
}

Expected<std::vector<RgbaImage>> decode_jpeg_regions(std::string_view bytes,
                                                     const std::vector<MetricRegion>& regions,
                                                     uint32_t canvas_width, uint32_t canvas_height,
                                                     const CancelTest& cancel) {
  std::vector<RgbaImage> parts;
  if (auto ok = decode_jpeg_regions_into(bytes, regions, canvas_width, canvas_height, parts, cancel); !ok.ok())
    return std::move(ok).error();
  return parts;
}

Status decode_jpeg_regions_into(std::string_view bytes, const std::vector<MetricRegion>& regions,
                                uint32_t canvas_width, uint32_t canvas_height,
                                std::vector<RgbaImage>& parts, const CancelTest& cancel) {
  const WorkClock clock(TimedWork::decode);
  auto job = new_decode_job(bytes, &cancel, FALSE);
  DecodeGuard guard{job.get()};
  if (auto ok = read_pixel_header(job.get()); !ok.ok()) {
    parts.clear();
    return std::move(ok).error();
  }
  const uint32_t width = job->dinfo.image_width, height = job->dinfo.image_height;
  // A picture of another size is no error: the status is ok and `parts` is empty, which the caller
  // has to check for.
  if (width != canvas_width || height != canvas_height) {
    parts.clear();
    return {};
  }
  const bool grey = job->dinfo.jpeg_color_space == JCS_GRAYSCALE;
  for (const MetricRegion& r : regions)
    if (r.width == 0 || r.height == 0 || r.x > width - r.width || r.y > height - r.height) {
      parts.clear();
      return core_error(ErrorCode::engine_failed, "libjpeg: region outside the image");
    }
  // Sized once before the loop, so the pixel pointers collected in `outs` stay valid; buffers of
  // earlier parts are reused.
  parts.resize(regions.size());
  std::vector<RegionOut> outs;
  for (size_t i = 0; i < regions.size(); ++i) {
    const MetricRegion& r = regions[i];
    RgbaImage& part = parts[i];
    Bits8* pixels = std::get_if<Bits8>(&part.pixels);
    if (!pixels) pixels = &part.pixels.emplace<Bits8>();
    pixels->resize(size_t{r.width} * r.height * 4);  // every byte is written below
    part.width = r.width;
    part.height = r.height;
    part.grey = grey;
    outs.push_back(RegionOut{r.x, r.y, r.width, r.height, pixels->data()});
  }
  Bits8 row(size_t{width} * 4);
  if (!run_decode_regions(job.get(), row.data(), outs.data(), outs.size())) {
    parts.clear();
    return imgsrc::libjpeg_read_failure(job->trap);
  }
  return {};
}

}  // namespace qm
