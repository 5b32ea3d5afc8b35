/*
 * Edits a PNG's metadata as a chunk list, leaving the image data as it is. rewrite_png_chunks
 * settles the profile, then EXIF, then XMP and text, removing old chunks before it inserts new
 * ones; carry_png_metadata copies the text and time chunks of one file into another. Both hand
 * back the input PNG unchanged when parsing fails.
 */
#include "engine/image/metadata/png_metadata.h"

#include <algorithm>

#include "platform/deflate.h"

namespace qm {

namespace {

bool is_xmp_itxt(const PngChunk& c) {
  return c.type == "iTXt" && std::string_view(c.data).starts_with(kXmpKeyword);
}

void remove_types(std::vector<PngChunk>& chunks, std::initializer_list<std::string_view> types) {
  std::erase_if(chunks, [&](const PngChunk& c) {
    return std::find(types.begin(), types.end(), c.type) != types.end();
  });
}

// Before the first IDAT, else at index 1 (or 0 in an empty list).
size_t before_idat(const std::vector<PngChunk>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].type == "IDAT") return i;
  return std::min<size_t>(1, chunks.size());
}

PngChunk new_chunk(std::string type, std::string data) { return PngChunk{std::move(type), std::move(data), {}}; }

}  // namespace

// The packet starts at byte 22: 18 for the keyword with its zero, then the four zeros.
std::string xmp_itxt_payload(std::string_view packet) {
  std::string out(kXmpKeyword);
  out.append(4, '\0');  // compression flag 0, method 0, empty language, empty translated keyword
  out += packet;
  return out;
}

std::string rewrite_png_chunks(std::string_view png, const KeptMetadata& kept, bool keep_text) {
  auto parsed = read_png_chunks(png);
  if (!parsed) return std::string(png);
  std::vector<PngChunk>& chunks = *parsed;
  const size_t at1 = std::min<size_t>(1, chunks.size());

  // Compares the decompressed profiles, so an equal one keeps its chunk byte for byte instead of
  // being compressed again.
  const std::optional<std::string> current = png_icc(chunks);
  if (current == kept.icc) {
    // equal, or both absent: untouched
  } else if (!kept.icc) {
    remove_types(chunks, {"iCCP"});
  } else {
    // sRGB goes too, because PNG advises against having both chunks in one file.
    remove_types(chunks, {"iCCP", "sRGB"});
    std::string data("icc\0\0", 5);  // name, terminator, method 0 (zlib)
    data += zlib_compress_best(*kept.icc);
    // Index 1 is just behind IHDR in a well-formed file; PNG wants iCCP ahead of PLTE and IDAT.
    chunks.insert(chunks.begin() + std::min<size_t>(1, chunks.size()), new_chunk("iCCP", std::move(data)));
  }

  remove_types(chunks, {"eXIf"});
  // Goes in at index 1 as well, so it lands ahead of an iCCP chunk inserted above.
  if (kept.exif) chunks.insert(chunks.begin() + std::min(at1, chunks.size()), new_chunk("eXIf", *kept.exif));

  std::erase_if(chunks, is_xmp_itxt);
  if (!keep_text) remove_types(chunks, {"tEXt", "zTXt", "iTXt", "tIME"});
  // Has to come after both removals, which would otherwise take the new iTXt chunk out again.
  if (kept.xmp) chunks.insert(chunks.begin() + before_idat(chunks), new_chunk("iTXt", xmp_itxt_payload(*kept.xmp)));
  return write_png_chunks(chunks);
}

// `from` is itself examined, so a caller walking the list resumes at the found index plus one.
std::optional<size_t> next_text_chunk(const std::vector<PngChunk>& chunks, size_t from) {
  for (size_t i = from; i < chunks.size(); ++i) {
    const PngChunk& c = chunks[i];
    if (c.type == "tEXt" || c.type == "zTXt" || c.type == "tIME" ||
        (c.type == "iTXt" && !is_xmp_itxt(c)))
      return i;
  }
  return std::nullopt;
}

std::string carry_png_metadata(std::string_view source, std::string_view fresh) {
  auto from = read_png_chunks(source);
  auto to = read_png_chunks(fresh);
  if (!from || !to) return std::string(fresh);
  std::vector<PngChunk> text;
  for (auto i = next_text_chunk(*from, 0); i; i = next_text_chunk(*from, *i + 1))
    text.push_back((*from)[*i]);
  if (text.empty()) return std::string(fresh);
  // The chunks keep their order and source bytes, but all land before the first IDAT, including
  // those that followed it in the source.
  to->insert(to->begin() + before_idat(*to), text.begin(), text.end());
  return write_png_chunks(*to);
}

}  // namespace qm
