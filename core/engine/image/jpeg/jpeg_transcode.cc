#include "engine/image/jpeg/jpeg_transcode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_markers.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "jobs/spare_lanes.h"
#include "imagesource/libjpeg_glue.h"
#include "imagesource/raster/rgba_image.h"
#include "base/work_clock.h"

namespace qm {

namespace {

using imgsrc::GrowingDest;
using imgsrc::LibjpegTrap;
using imgsrc::MarkerRef;

// The most scans a progression chosen on bands may have (mozjpeg's search keeps a few dozen).
constexpr int kMaxBandScans = 64;

// One set of bands' rewrite, whose scans the picture's takes: an object, error trap and output of
// its own, so the two sets may be written side by side.
struct BandSearch {
  LibjpegTrap trap;
  jpeg_compress_struct cinfo;
  bool created;
  GrowingDest dest;
  jpeg_scan_info chosen[kMaxBandScans];
  int chosen_count;
  bool found;  // the scans were chosen and fit
};

// Plain data for the setjmp functions; the C++ caller owns it and releases everything.
struct TranscodeJob {
  LibjpegTrap trap;
  jpeg_decompress_struct src;
  jpeg_compress_struct dst;
  bool src_created, dst_created;
  GrowingDest dest;
  BandSearch band_sets[2];  // from the top, and halfway between those
  JBLOCKARRAY source_rows[MAX_COMPONENTS];  // every block row of each source component
  const unsigned char* data;
  size_t size;
  bool save_markers;
  bool no_coefficients;
  bool coefficients_read;
  RewriteScans scans;
  jvirt_barray_ptr* coefficients;  // the source's, once read
  bool rows_pointed;               // `source_rows` is set
  bool band_scans_agree;           // the picture is written in band_sets[0]'s scans
  const MarkerRef* markers;
  size_t marker_count;
  const std::function<bool()>* cancelled;
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool run_read_header(TranscodeJob* job) {
  job->src.err = imgsrc::install_trap(&job->trap);
  job->dst.err = &job->trap.mgr;
  if (setjmp(job->trap.jump)) return false;
  jpeg_create_decompress(&job->src);
  job->src_created = true;
  job->src.mem->max_memory_to_use = imgsrc::libjpeg_memory_limit();
  jpeg_create_compress(&job->dst);
  job->dst_created = true;
  job->dst.mem->max_memory_to_use = imgsrc::libjpeg_memory_limit();
  imgsrc::watch_cancel(reinterpret_cast<j_common_ptr>(&job->src), &job->trap, job->cancelled);
  imgsrc::watch_cancel(reinterpret_cast<j_common_ptr>(&job->dst), &job->trap, job->cancelled);
  jpeg_mem_src(&job->src, job->data, static_cast<unsigned long>(job->size));
  if (job->save_markers) {
    jpeg_save_markers(&job->src, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&job->src, JPEG_APP0 + m, 0xFFFF);
  }
  jpeg_read_header(&job->src, TRUE);
  return true;
}

uint32_t div_up(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// Block rows of a source component's array: its height in blocks up to whole MCU rows.
uint32_t source_block_rows(const jpeg_component_info& c) {
  return div_up(c.height_in_blocks, c.v_samp_factor) * c.v_samp_factor;
}

// The rows of the bands' picture: kBandRows from every kBandStep from `offset` down (jpeg_bands'
// rows at offset 0), the last cut by the picture's bottom; 0 when the picture has no bands or its
// MCU rows do not divide them.
uint32_t band_rows(const jpeg_decompress_struct* s, uint32_t offset) {
  const uint32_t mcu = 8 * uint32_t(s->max_v_samp_factor);
  if (s->image_height <= 2 * kBandStep || kBandRows % mcu != 0 || kBandStep % mcu != 0 ||
      offset % mcu != 0)
    return 0;
  uint32_t rows = 0;
  for (uint32_t top = offset; top < s->image_height; top += kBandStep)
    rows += std::min(kBandRows, s->image_height - top);
  return rows;
}

// The source's coefficients of its bands' rows (from `offset`), written with the scan search into
// `band`, whose `chosen` then holds the scans it chose. Its own setjmp scope and object: it reads
// the source only through `job->source_rows`, so two run at once. False when there are no bands,
// the library failed or the chosen scans do not fit.
bool choose_band_scans(const TranscodeJob* job, BandSearch* band, uint32_t offset) {
  j_compress_ptr b = &band->cinfo;
  b->err = imgsrc::install_trap(&band->trap);
  if (setjmp(band->trap.jump)) return false;
  const jpeg_decompress_struct* s = &job->src;
  const uint32_t rows = band_rows(s, offset);
  if (rows == 0) return false;
  jpeg_create_compress(b);
  band->created = true;
  b->mem->max_memory_to_use = imgsrc::libjpeg_memory_limit();
  imgsrc::watch_cancel(reinterpret_cast<j_common_ptr>(b), &band->trap, job->cancelled);
  jpeg_copy_critical_parameters(const_cast<j_decompress_ptr>(s), b);
  b->image_height = rows;
  jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
  const int max_h = s->max_h_samp_factor, max_v = s->max_v_samp_factor;
  for (int ci = 0; ci < s->num_components; ++ci) {
    const jpeg_component_info& c = s->comp_info[ci];
    const uint32_t width = div_up(uint64_t{s->image_width} * c.h_samp_factor, 8u * max_h);
    const uint32_t height = div_up(uint64_t{rows} * c.v_samp_factor, 8u * max_v);
    arrays[ci] = (*b->mem->request_virt_barray)(
        reinterpret_cast<j_common_ptr>(b), JPOOL_IMAGE, TRUE, div_up(width, c.h_samp_factor) * c.h_samp_factor,
        div_up(height, c.v_samp_factor) * c.v_samp_factor, JDIMENSION(c.v_samp_factor));
  }
  (*b->mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(b));
  for (int ci = 0; ci < s->num_components; ++ci) {
    const jpeg_component_info& c = s->comp_info[ci];
    // Block rows of one band and of one step, for this component.
    const uint32_t band_height = kBandRows * c.v_samp_factor / (8u * max_v);
    const uint32_t step = kBandStep * c.v_samp_factor / (8u * max_v);
    const uint32_t first = offset * c.v_samp_factor / (8u * max_v);
    const uint32_t source_rows = source_block_rows(c);
    const uint32_t height = div_up(uint64_t{rows} * c.v_samp_factor, 8u * max_v);
    const uint32_t out_rows = div_up(height, c.v_samp_factor) * c.v_samp_factor;
    const uint32_t blocks = div_up(c.width_in_blocks, c.h_samp_factor) * c.h_samp_factor;
    for (uint32_t r = 0; r < out_rows; ++r) {
      const uint32_t from = std::min(first + r / band_height * step + r % band_height, source_rows - 1);
      JBLOCKARRAY out = (*b->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(b), arrays[ci], r, 1, TRUE);
      std::memcpy(out[0], job->source_rows[ci][from], size_t{blocks} * sizeof(JBLOCK));
    }
  }
  b->optimize_coding = TRUE;
  jpeg_simple_progression(b);
  imgsrc::use_growing_dest(b, &band->dest);
  jpeg_write_coefficients(b, arrays);
  jpeg_finish_compress(b);
  jpeg_destroy_compress(b);
  band->created = false;
  return true;
}

// The scans `band` wrote, into its `chosen`; false when they do not fit.
bool read_band_scans(const TranscodeJob* job, BandSearch* band) {
  const std::vector<JpegScan> scans =
      read_jpeg_scans(std::string_view(reinterpret_cast<const char*>(band->dest.data), band->dest.size));
  if (scans.empty() || scans.size() > size_t{kMaxBandScans}) return false;
  band->chosen_count = 0;
  for (const JpegScan& scan : scans) {
    if (scan.components < 1 || scan.components > MAX_COMPS_IN_SCAN) return false;
    jpeg_scan_info& info = band->chosen[band->chosen_count++];
    info = jpeg_scan_info{};
    info.comps_in_scan = scan.components;
    for (int i = 0; i < scan.components; ++i) {
      if (scan.component[size_t(i)] >= job->src.num_components) return false;
      info.component_index[i] = scan.component[size_t(i)];
    }
    info.Ss = scan.ss;
    info.Se = scan.se;
    info.Ah = scan.ah;
    info.Al = scan.al;
  }
  return true;
}

// Called from run_rewrite's setjmp scope: points `job->source_rows` at every block row of the
// source's coefficients, which jpeg_read_coefficients holds whole in memory (this build has no
// backing store); false when an array is not held in one piece.
bool point_at_source_rows(TranscodeJob* job, jvirt_barray_ptr* coefficients) {
  j_decompress_ptr s = &job->src;
  const auto common = reinterpret_cast<j_common_ptr>(s);
  for (int ci = 0; ci < s->num_components; ++ci) {
    const uint32_t last = source_block_rows(s->comp_info[ci]) - 1;
    JBLOCKARRAY rows = (*s->mem->access_virt_barray)(common, coefficients[ci], 0, 1, FALSE);
    if ((*s->mem->access_virt_barray)(common, coefficients[ci], last, 1, FALSE) != rows + last) return false;
    job->source_rows[ci] = rows;
  }
  return true;
}

// The source's coefficients, read whole, and `job->source_rows` pointed at them.
bool run_read_coefficients(TranscodeJob* job) {
  j_decompress_ptr s = &job->src;
  if (setjmp(job->trap.jump)) return false;
  job->coefficients = jpeg_read_coefficients(s);
  if (!job->coefficients) {
    job->no_coefficients = true;
    return false;
  }
  job->coefficients_read = true;
  job->rows_pointed = point_at_source_rows(job, job->coefficients);
  return true;
}

bool huge_picture(const TranscodeJob* job) {
  return uint64_t{job->src.image_width} * job->src.image_height > kScanSearchPixels;
}

bool run_rewrite(TranscodeJob* job) {
  j_decompress_ptr s = &job->src;
  j_compress_ptr d = &job->dst;
  if (setjmp(job->trap.jump)) return false;
  jvirt_barray_ptr* coefficients = job->coefficients;
  jpeg_copy_critical_parameters(s, d);
  // Copying the parameters switches the Adobe marker on for CMYK and YCCK; without one in the
  // source, readers would take the inks the other way round.
  if (s->jpeg_color_space == JCS_CMYK || s->jpeg_color_space == JCS_YCCK)
    d->write_Adobe_marker = s->saw_Adobe_marker;
  d->optimize_coding = TRUE;
  const bool huge = huge_picture(job);
  if (job->scans == RewriteScans::fixed || huge) {
    // libjpeg's own script: mozjpeg's fixed one for its default profile counts one scan short
    // and drops the last (the second chroma's high frequencies).
    jpeg_c_set_int_param(d, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_c_set_bool_param(d, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
  }
  if (job->scans == RewriteScans::sequential && !huge) {
    // One scan of every component: a single pass to count the symbols and one to write them.
    jpeg_c_set_int_param(d, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_c_set_bool_param(d, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    d->scan_info = nullptr;
    d->num_scans = 0;
  } else {
    jpeg_simple_progression(d);
  }
  if (job->band_scans_agree) {
    jpeg_c_set_bool_param(d, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    d->scan_info = job->band_sets[0].chosen;
    d->num_scans = job->band_sets[0].chosen_count;
  }
  imgsrc::use_growing_dest(d, &job->dest);
  jpeg_write_coefficients(d, coefficients);
  imgsrc::write_markers(d, job->markers, job->marker_count);
  if (job->save_markers)
    for (jpeg_saved_marker_ptr m = s->marker_list; m; m = m->next) {
      const std::string_view payload(reinterpret_cast<const char*>(m->data), m->data_length);
      if (copy_source_marker(m->marker, payload, m->original_length))
        jpeg_write_marker(d, m->marker, m->data, m->data_length);
    }
  jpeg_finish_compress(d);
  jpeg_finish_decompress(s);
  return true;
}

// Two sets of bands, the second halfway between the first's, each searched for its scans (side by
// side on lanes lent to the job): where they agree the picture is written in those scans, else the
// search runs over the whole picture (on 30 wallpaper photos, 9 disagreed, among them the two
// whose first bands' scans were 1.3 and 3.2 % larger). A band set's failure, cancellation
// included, only means no agreement; the picture's own rewrite then meets it.
void choose_scans_on_bands(TranscodeJob* job) {
  SideBySide side(2);
  side.run([&](size_t i, unsigned) {
    imgsrc::ScanBuffers scan_buffers;  // this thread's trial scans, freed when the search stops
    BandSearch& band = job->band_sets[i];
    band.found = choose_band_scans(job, &band, i == 0 ? 0 : kBandStep / 2);
    if (band.created) jpeg_destroy_compress(&band.cinfo);
    band.created = false;
  });
  BandSearch* sets = job->band_sets;
  for (int i = 0; i < 2; ++i) sets[i].found = sets[i].found && read_band_scans(job, &sets[i]);
  job->band_scans_agree = sets[0].found && sets[1].found && sets[0].chosen_count == sets[1].chosen_count &&
                          std::memcmp(sets[0].chosen, sets[1].chosen,
                                      sizeof(jpeg_scan_info) * size_t(sets[0].chosen_count)) == 0;
}

CoreError libjpeg_failure(const LibjpegTrap& trap) {
  if (trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
  return core_error(ErrorCode::engine_failed, imgsrc::trap_message(trap));
}

// Releases both objects and the output buffer on every path.
struct TranscodeGuard {
  TranscodeJob* job;
  ~TranscodeGuard() {
    for (BandSearch& band : job->band_sets) {
      if (band.created) jpeg_destroy_compress(&band.cinfo);
      std::free(band.dest.data);
    }
    if (job->dst_created) jpeg_destroy_compress(&job->dst);
    if (job->src_created) jpeg_destroy_decompress(&job->src);
    std::free(job->dest.data);
  }
};

}  // namespace

bool copy_source_marker(int code, std::string_view payload, unsigned original_length) {
  if (payload.size() != original_length) return false;
  switch (code) {
    case JPEG_APP0:
      return !starts_with(payload, std::string_view("JFIF\0", 5)) &&
             !starts_with(payload, std::string_view("JFXX\0", 5));
    case JPEG_APP0 + 1:
      return !starts_with(payload, kExifId) && !starts_with(payload, kXmpId) &&
             !starts_with(payload, kExtendedXmpId);
    case JPEG_APP0 + 2:
      return !starts_with(payload, kIccId) && !starts_with(payload, std::string_view("MPF\0", 4));
    case JPEG_APP0 + 14:
      return !starts_with(payload, "Adobe");
    default:
      return true;
  }
}

Expected<std::string> transcode_jpeg_lossless(std::string_view bytes, MetadataPolicy policy,
                                              const KeptMetadata& kept, const CancelTest& cancel,
                                              RewriteScans scans) {
  const WorkClock clock(TimedWork::encode);
  const std::vector<JpegMarker> markers = write_jpeg_markers(kept);
  const std::vector<MarkerRef> refs = imgsrc::marker_refs(markers);

  imgsrc::ScanBuffers scan_buffers;  // freed when the rewrite fails part-way
  auto job = std::make_unique<TranscodeJob>();
  std::memset(job.get(), 0, sizeof(TranscodeJob));
  TranscodeGuard guard{job.get()};
  job->data = reinterpret_cast<const unsigned char*>(bytes.data());
  job->size = bytes.size();
  job->save_markers = policy != MetadataPolicy::strip;
  job->markers = refs.data();
  job->marker_count = refs.size();
  job->cancelled = &cancel;
  job->scans = scans;

  if (!run_read_header(job.get())) return libjpeg_failure(job->trap);
  // The coefficient arrays are allocated whole: a header may ask for any size.
  if (auto ok = check_dimensions(job->src.image_width, job->src.image_height); !ok.ok())
    return std::move(ok).error();
  bool ok = run_read_coefficients(job.get());
  if (ok && job->scans == RewriteScans::banded && !huge_picture(job.get()) && job->rows_pointed) {
    choose_scans_on_bands(job.get());
    for (const BandSearch& band : job->band_sets)
      if (band.trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
  }
  if (ok) ok = run_rewrite(job.get());
  if (!ok) {
    if (job->no_coefficients)
      return core_error(ErrorCode::engine_failed, "could not read the JPEG coefficients");
    // The bands' rewrite failed or the library refused their scans for the picture: the search
    // writes the same coefficients.
    if (job->scans == RewriteScans::banded && job->coefficients_read && !job->trap.was_cancelled)
      return transcode_jpeg_lossless(bytes, policy, kept, cancel, RewriteScans::searched);
    return libjpeg_failure(job->trap);
  }
  return std::string(reinterpret_cast<const char*>(job->dest.data), job->dest.size);
}

}  // namespace qm
