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

// The most objects a picture's given scans are written by side by side.
constexpr int kMaxScanWriters = 4;

// One share of a given progression's scans, written by an object of its own: the share's scans
// and every first DC scan (which the other shares write too), in the progression's order.
struct ScanWriter {
  LibjpegTrap trap;
  jpeg_compress_struct cinfo;
  bool created;
  GrowingDest dest;
  jpeg_scan_info script[kMaxBandScans];
  int owned[kMaxBandScans];  // per script entry, its index in the progression when it is this share's; else -1
  int count;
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
  ScanWriter writers[kMaxScanWriters];  // those scans in shares: `dst` writes the first's
  int writer_count;                     // above 1 when the scans are written in shares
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

// Called from run_read_coefficients' setjmp scope: points `job->source_rows` at every block row of the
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
    // The bands' scans, or the first share of them when shares are written side by side.
    const bool shared = job->writer_count > 1;
    jpeg_c_set_bool_param(d, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
    d->scan_info = shared ? job->writers[0].script : job->band_sets[0].chosen;
    d->num_scans = shared ? job->writers[0].count : job->band_sets[0].chosen_count;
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
  // Other shares may still read the coefficients, which finishing the source would free.
  if (job->writer_count <= 1) jpeg_finish_decompress(s);
  return true;
}

// Writes the share `w` (not the first) of the given scans with an object of its own: the source's
// frame parameters and coefficients, no markers. Reads the source only, so shares run at once.
bool run_share(const TranscodeJob* job, ScanWriter* w) {
  j_compress_ptr c = &w->cinfo;
  c->err = imgsrc::install_trap(&w->trap);
  if (setjmp(w->trap.jump)) return false;
  jpeg_create_compress(c);
  w->created = true;
  c->mem->max_memory_to_use = imgsrc::libjpeg_memory_limit();
  imgsrc::watch_cancel(reinterpret_cast<j_common_ptr>(c), &w->trap, job->cancelled);
  jpeg_copy_critical_parameters(const_cast<j_decompress_ptr>(&job->src), c);
  c->optimize_coding = TRUE;
  jpeg_c_set_bool_param(c, JBOOLEAN_OPTIMIZE_SCANS, FALSE);
  c->scan_info = w->script;
  c->num_scans = w->count;
  imgsrc::use_growing_dest(c, &w->dest);
  jpeg_write_coefficients(c, job->coefficients);
  jpeg_finish_compress(c);
  jpeg_destroy_compress(c);
  w->created = false;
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

// Splits `scans` into up to `shares` shares of about equal work (coefficients coded) for side by
// side writers: a scan goes with the earlier scans of the same coefficients it refines (a chain,
// which one share owns whole), and each share's script holds every first DC scan too (AC scans
// build on them; they are cheap). Returns the shares made, 0 when one would hold all the work.
int plan_shares(const jpeg_decompress_struct& s, const jpeg_scan_info* scans, int count, int shares,
                ScanWriter* writers) {
  if (count < 2 || shares < 2) return 0;
  // Whether scans `i` and `j` send bits of the same coefficients of a component.
  const auto overlap = [&](int i, int j) {
    const jpeg_scan_info &a = scans[i], &b = scans[j];
    for (int x = 0; x < a.comps_in_scan; ++x)
      for (int y = 0; y < b.comps_in_scan; ++y)
        if (a.component_index[x] == b.component_index[y] && a.Ss <= b.Se && b.Ss <= a.Se) return true;
    return false;
  };
  // Each scan's chain: the first scan of the chain it joins.
  std::vector<int> chain(static_cast<size_t>(count));
  for (int j = 0; j < count; ++j) {
    chain[size_t(j)] = j;
    for (int i = 0; i < j; ++i)
      if (overlap(i, j)) {
        const int from = chain[size_t(j)], to = chain[size_t(i)];
        for (int k = 0; k <= j; ++k)
          if (chain[size_t(k)] == from) chain[size_t(k)] = to;
      }
  }
  std::vector<double> work(static_cast<size_t>(count), 0.0);  // per chain, at its first scan
  for (int j = 0; j < count; ++j)
    for (int x = 0; x < scans[j].comps_in_scan; ++x) {
      const jpeg_component_info& c = s.comp_info[scans[j].component_index[x]];
      work[size_t(chain[size_t(j)])] += double(c.width_in_blocks) * c.height_in_blocks * (scans[j].Se - scans[j].Ss + 1);
    }
  // The heaviest chains first, each to the share with the least work so far.
  std::vector<int> order;
  for (int j = 0; j < count; ++j)
    if (chain[size_t(j)] == j) order.push_back(j);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return work[size_t(a)] > work[size_t(b)]; });
  shares = std::min(shares, int(order.size()));
  if (shares < 2) return 0;
  std::vector<int> owner(static_cast<size_t>(count));  // per chain
  std::vector<double> load(static_cast<size_t>(shares), 0.0);
  for (const int j : order) {
    const int w = int(std::min_element(load.begin(), load.end()) - load.begin());
    owner[size_t(j)] = w;
    load[size_t(w)] += work[size_t(j)];
  }
  for (int w = 0; w < shares; ++w) {
    ScanWriter& writer = writers[w];
    writer.count = 0;
    for (int j = 0; j < count; ++j) {
      const bool own = owner[size_t(chain[size_t(j)])] == w;
      if (!own && !(scans[j].Ss == 0 && scans[j].Ah == 0)) continue;
      writer.script[writer.count] = scans[j];
      writer.owned[writer.count++] = own ? j : -1;
    }
  }
  return shares;
}

// Where each scan of a file the library wrote ends: `units[k]` is the end of scan k's entropy-coded
// data, the bytes from the previous one's end (or the frame header's) on holding its tables and
// header. `frame_end` is the end of the frame header. False when the file is not laid out so.
bool scan_units(std::string_view bytes, size_t* frame_end, std::vector<size_t>& units) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  units.clear();
  *frame_end = 0;
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 2 <= n) {
    if (b[at] != 0xFF) return false;
    const uint8_t code = b[at + 1];
    if (code == 0xD9) return at + 2 == n && *frame_end != 0;
    if (at + 4 > n) return false;
    const size_t length = size_t{b[at + 2]} << 8 | b[at + 3];
    if (length < 2 || at + 2 + length > n) return false;
    at += 2 + length;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) *frame_end = at;
    if (code != 0xDA) continue;
    if (*frame_end == 0) return false;
    // The entropy-coded data runs to the next marker other than a stuffed zero or a restart.
    while (at + 1 < n && !(b[at] == 0xFF && b[at + 1] != 0 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7))) ++at;
    units.push_back(at);
  }
  return false;
}

// The picture's file from its shares: the first share's bytes to the end of the frame header
// (markers, tables, frame), then each scan as the share that owns it wrote it, then the end.
// Empty when a share's file is not laid out as its script.
std::string join_shares(const TranscodeJob* job) {
  const int total = job->band_sets[0].chosen_count;
  std::vector<std::string_view> parts(static_cast<size_t>(total));
  std::string_view head;
  for (int w = 0; w < job->writer_count; ++w) {
    const GrowingDest& dest = w == 0 ? job->dest : job->writers[w].dest;
    const std::string_view bytes(reinterpret_cast<const char*>(dest.data), dest.size);
    size_t frame_end = 0;
    std::vector<size_t> units;
    const ScanWriter& writer = job->writers[w];
    if (!scan_units(bytes, &frame_end, units) || int(units.size()) != writer.count) return {};
    if (w == 0) head = bytes.substr(0, frame_end);
    for (int k = 0; k < writer.count; ++k) {
      if (writer.owned[k] < 0) continue;
      const size_t from = k == 0 ? frame_end : units[size_t(k - 1)];
      parts[size_t(writer.owned[k])] = bytes.substr(from, units[size_t(k)] - from);
    }
  }
  std::string out(head);
  for (const std::string_view part : parts) {
    if (part.empty()) return {};
    out += part;
  }
  out += "\xFF\xD9";
  return out;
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
    for (ScanWriter& writer : job->writers) {
      if (writer.created) jpeg_destroy_compress(&writer.cinfo);
      std::free(writer.dest.data);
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

namespace {

// The rewrite; `shares` lets a picture whose scans the bands chose be written in shares side by
// side when lanes are lent (the same file as one object writes).
Expected<std::string> transcode(std::string_view bytes, MetadataPolicy policy, const KeptMetadata& kept,
                                const CancelTest& cancel, RewriteScans scans, bool shares) {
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

  if (!run_read_header(job.get())) return imgsrc::libjpeg_read_failure(job->trap);
  // The coefficient arrays are allocated whole: a header may ask for any size.
  if (auto ok = check_dimensions(job->src.image_width, job->src.image_height); !ok.ok())
    return std::move(ok).error();
  bool ok = run_read_coefficients(job.get());
  if (ok && job->scans == RewriteScans::banded && !huge_picture(job.get()) && job->rows_pointed) {
    choose_scans_on_bands(job.get());
    for (const BandSearch& band : job->band_sets)
      if (band.trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
  }
  if (ok && shares && job->band_scans_agree) {
    // As many writers as the scans split into (lanes for them all, or as many as are spare).
    const BandSearch& chosen = job->band_sets[0];
    const int wanted = plan_shares(job->src, chosen.chosen, chosen.chosen_count, kMaxScanWriters, job->writers);
    SideBySide side(size_t(std::max(wanted, 1)));
    job->writer_count = int(side.slots()) >= wanted
                            ? wanted
                            : plan_shares(job->src, chosen.chosen, chosen.chosen_count, int(side.slots()), job->writers);
    if (job->writer_count > 1) {
      bool written[kMaxScanWriters] = {};
      side.run([&](size_t i, unsigned) {
        if (int(i) < job->writer_count)
          written[i] = i == 0 ? run_rewrite(job.get()) : run_share(job.get(), &job->writers[i]);
      });
      bool all = true;
      for (int w = 0; w < job->writer_count; ++w) {
        const LibjpegTrap& trap = w == 0 ? job->trap : job->writers[w].trap;
        if (trap.was_cancelled) return core_error(ErrorCode::cancelled, "cancelled");
        all = all && written[w];
      }
      std::string joined = all ? join_shares(job.get()) : std::string();
      if (!joined.empty()) return joined;
      // Not expected: written by one object instead.
      return transcode(bytes, policy, kept, cancel, scans, false);
    }
  }
  if (ok) ok = run_rewrite(job.get());
  if (!ok) {
    if (job->no_coefficients)
      return core_error(ErrorCode::engine_failed, "could not read the JPEG coefficients");
    // The bands' rewrite failed or the library refused their scans for the picture: the search
    // writes the same coefficients.
    if (job->scans == RewriteScans::banded && job->coefficients_read && !job->trap.was_cancelled)
      return transcode(bytes, policy, kept, cancel, RewriteScans::searched, false);
    return job->coefficients_read ? libjpeg_failure(job->trap)
                                  : imgsrc::libjpeg_read_failure(job->trap);
  }
  return std::string(reinterpret_cast<const char*>(job->dest.data), job->dest.size);
}

}  // namespace

Expected<std::string> transcode_jpeg_lossless(std::string_view bytes, MetadataPolicy policy,
                                              const KeptMetadata& kept, const CancelTest& cancel,
                                              RewriteScans scans) {
  const WorkClock clock(TimedWork::encode);
  return transcode(bytes, policy, kept, cancel, scans, true);
}

}  // namespace qm
