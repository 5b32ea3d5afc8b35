#include "engine/image/jpeg/jpeg_transcode.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/image/jpeg/jpeg_markers.h"
#include "imagesource/libjpeg_glue.h"
#include "imagesource/raster/rgba_image.h"
#include "base/work_clock.h"

namespace qm {

namespace {

using imgsrc::GrowingDest;
using imgsrc::LibjpegTrap;
using imgsrc::MarkerRef;

// Plain data for the setjmp functions; the C++ caller owns it and releases everything.
struct TranscodeJob {
  LibjpegTrap trap;
  jpeg_decompress_struct src;
  jpeg_compress_struct dst;
  bool src_created, dst_created;
  GrowingDest dest;
  const unsigned char* data;
  size_t size;
  bool save_markers;
  bool no_coefficients;
  bool search_scans;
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

bool run_rewrite(TranscodeJob* job) {
  j_decompress_ptr s = &job->src;
  j_compress_ptr d = &job->dst;
  if (setjmp(job->trap.jump)) return false;
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(s);
  if (!coefficients) {
    job->no_coefficients = true;
    return false;
  }
  jpeg_copy_critical_parameters(s, d);
  // Copying the parameters switches the Adobe marker on for CMYK and YCCK; without one in the
  // source, readers would take the inks the other way round.
  if (s->jpeg_color_space == JCS_CMYK || s->jpeg_color_space == JCS_YCCK)
    d->write_Adobe_marker = s->saw_Adobe_marker;
  d->optimize_coding = TRUE;
  if (!job->search_scans || uint64_t{s->image_width} * s->image_height > kScanSearchPixels) {
    // libjpeg's own script: mozjpeg's fixed one for its default profile counts one scan short
    // and drops the last (the second chroma's high frequencies).
    jpeg_c_set_int_param(d, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_c_set_bool_param(d, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
  }
  jpeg_simple_progression(d);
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

CoreError libjpeg_failure(const LibjpegTrap& trap) {
  if (trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
  return core_error(ErrorCode::engine_failed, imgsrc::trap_message(trap));
}

// Releases both objects and the output buffer on every path.
struct TranscodeGuard {
  TranscodeJob* job;
  ~TranscodeGuard() {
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
                                              bool search_scans) {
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
  job->search_scans = search_scans;

  if (!run_read_header(job.get())) return libjpeg_failure(job->trap);
  // The coefficient arrays are allocated whole: a header may ask for any size.
  if (auto ok = check_dimensions(job->src.image_width, job->src.image_height); !ok.ok())
    return std::move(ok).error();
  if (!run_rewrite(job.get())) {
    if (job->no_coefficients)
      return core_error(ErrorCode::engine_failed, "could not read the JPEG coefficients");
    return libjpeg_failure(job->trap);
  }
  return std::string(reinterpret_cast<const char*>(job->dest.data), job->dest.size);
}

}  // namespace qm
