/*
 * Finds files in a sorted table, decompresses them with brotli and pairs them with a content type
 * taken from the extension. A lookup does a binary search and decodes only on a hit, anew each
 * time, so the caller owns the returned bytes.
 */
#include "lib/assets.h"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>

namespace qm::app {

std::optional<std::string> brotli_decode(const unsigned char* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output buffer offered, the decoder keeps what it produces in its own memory and
    // reports NEEDS_MORE_OUTPUT. The inner loop drains that memory so the next step can go on.
    size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    const uint8_t* chunk;
    size_t chunk_size = 0;
    while ((chunk = BrotliDecoderTakeOutput(st, &chunk_size)) && chunk_size > 0)
      out.append(reinterpret_cast<const char*>(chunk), chunk_size);
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early reports NEEDS_MORE_INPUT; trailing bytes after the end are an error.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<Asset> AssetBundle::lookup(std::string_view path) const {
  // Needs entries_ in byte order of path. The search stops at the first path not less than the
  // wanted one, so equality is still checked afterwards.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == entries_.end() || it->path != path) return std::nullopt;
  auto bytes = brotli_decode(it->bytes, it->size);
  if (!bytes) return std::nullopt;
  return Asset{std::move(*bytes), content_type_for(path)};
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only after the last slash: /a.b/c has its dot at 2 and its slash at 4, so it has
  // no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    // Compared with case, so .PNG is not found and gets the fallback type.
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace qm::app
