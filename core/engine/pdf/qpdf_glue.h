// The PDF engine's one contact with libqpdf's failure model: loading, capped stream decoding,
// content-stream operations and writing. Every qpdf exception is caught here and nowhere else;
// the passes read objects through QPDFObjectHandle and run under `run_guarded`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/error.h"
#include "base/size_caps.h"
#include "probe/pdf_input.h"

namespace qm::pdf {

// Output limit of every decode of a stream's filters.
inline constexpr uint64_t kDecodeCap = kMaxDecodeBytes;

using ObjId = QPDFObjGen;

struct LoadFailure {
  bool password = false;  // qpdf refused the file for want of its user password
  std::string text;       // qpdf's error text
};

// A document over `bytes`, which must outlive it. Warnings are suppressed. With a fuse, which
// must outlive the document too, every read of the document (while loading and ever after) goes
// through it: once it has stopped, the load fails or the document's later answers are not to be
// trusted (see pdf_input.h).
Expected<std::unique_ptr<QPDF>, LoadFailure> load_pdf(std::string_view bytes,
                                                      PdfWorkFuse* fuse = nullptr);

struct Decoded {
  enum class Status : uint8_t { ok, failed, over_cap, not_decodable };
  Status status = Status::failed;
  std::string bytes;  // ok only

  bool ok() const { return status == Status::ok; }
};

// The stream's content decoded through all its filters, when qpdf decodes every one of them at
// its specialized level (Flate, LZW, ASCII85, ASCIIHex, RunLength, with predictors); a DCT,
// JBIG2, JPX or unknown filter gives not_decodable. More than `cap` bytes give over_cap.
Decoded decode_stream(QPDFObjectHandle stream, uint64_t cap = kDecodeCap);

// The same decode handed to `take` piece by piece as it comes, nothing kept: the status, and on
// ok the decoded length. After over_cap or a failure `take` has seen part of the data.
struct PipedDecode {
  Decoded::Status status = Decoded::Status::failed;
  uint64_t length = 0;
};
PipedDecode pipe_decoded_stream(QPDFObjectHandle stream, uint64_t cap,
                                const std::function<void(std::string_view)>& take);

// `bytes` decoded by the filters named in `filters` (in order, without parameters) as qpdf
// decodes a stream, at most `cap` bytes.
Decoded decode_bytes(std::string_view bytes, const std::vector<std::string>& filters,
                     uint64_t cap = kDecodeCap);

// The stream's content as stored; none when it cannot be read.
std::optional<std::string> raw_stream_bytes(QPDFObjectHandle stream);

// One content-stream operation: the operator and its operands. Operands other than numbers and
// names (strings, arrays, dictionaries, booleans, null) are kept as `other`.
struct Operand {
  enum class Kind : uint8_t { number, name, other };
  Kind kind = Kind::other;
  double number = 0;
  std::string name;  // with its leading slash
};

struct Operation {
  std::string op;
  std::vector<Operand> operands;
};

// Calls `each` for every operation in order; inline image data is skipped. False when the bytes
// hold a token that does not parse (after the operations before it were handed over).
bool for_each_operation(std::string_view content,
                        const std::function<void(const Operation&)>& each);

enum class PdfForm : uint8_t {
  classic,  // cross-reference table, no object streams
  compact,  // object streams and a cross-reference stream
};

struct WriteFailure {
  std::string text;
};

// Serialises the reachable objects with streams exactly as they are (no compression, no
// decoding); `min_version` raises the header version when it compares lower. With a fuse, each
// percent of the writing is a step of it: once it has stopped, the writing fails.
Expected<std::string, WriteFailure> serialise_pdf(QPDF& doc, PdfForm form,
                                                  std::optional<std::string> min_version,
                                                  PdfWorkFuse* fuse = nullptr);

// Runs `fn`; an exception that escapes it comes back as its text.
std::optional<std::string> run_guarded(const std::function<void()>& fn);

// Documents up to this many objects are listed by qpdf, which reads them all first (about
// 0.2 s for 10,000); larger ones from their cross-reference table alone.
inline constexpr size_t kSmallPdfObjects = 10'000;

// Every object id of the document, ascending by (number, generation). Past kSmallPdfObjects the
// ids of the cross-reference table, without reading any object: objects made in memory are
// then left out, which the passes never make (they replace objects in place).
std::vector<ObjId> all_object_ids(QPDF& doc);

// The page dictionaries in page-tree order; a node that is not a dictionary is left out, and a
// page tree qpdf cannot walk gives none. qpdf's own walk, which cannot stop, runs once per
// document and only after ours: each node and kid a step of `fuse` (a fuse of its own without
// one), and a tree deeper than kMaxPdfPageTreeDepth or of more than kMaxPdfPageTreeKids kids
// gives none. A stopped fuse throws.
std::vector<QPDFObjectHandle> page_dictionaries(QPDF& doc, PdfWorkFuse* fuse = nullptr);

}  // namespace qm::pdf
