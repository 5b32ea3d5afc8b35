// Office packages for the office bench, made in the bench: photo-like and screenshot-like
// pictures, XML text, and zip's packing of a list of entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::bench {

void write_bytes(const std::filesystem::path& p, const std::string& b);
std::string read_bytes(const std::filesystem::path& p);

// A photo-like picture as RGB samples: smooth gradients, a disc and fine noise.
std::vector<uint8_t> photo_pixels(int w, int h, unsigned seed);
// RGB samples as a JPEG at `quality`, 4:2:0.
std::string jpeg_of(int w, int h, const std::vector<uint8_t>& rgb, float quality);
// RGB samples as a PNG.
std::string png_of(int w, int h, const std::vector<uint8_t>& rgb);
// A screenshot-like PNG: flat panels, text-like stripes.
std::string screenshot_png(int w, int h, unsigned seed);
// A WordprocessingML body of about `n` bytes of words.
std::string xml_body(size_t n, unsigned seed);

struct Entry {
  std::string name;
  std::string data;
};

// Zips the entries in order with `flags` into `archive` (the entries are written under `src`),
// a leading "mimetype" entry stored first when `mimetype_first`.
bool zip_entries(const std::filesystem::path& src, const std::filesystem::path& archive,
                 const std::vector<Entry>& entries, const std::string& flags, bool mimetype_first);

// The entries of a docx, pptx or xlsx (`kind`) holding `pictures` (file name in the media
// folder, bytes) beside its text parts.
std::vector<Entry> package_entries(const std::string& kind, const std::vector<Entry>& pictures, unsigned seed);

}  // namespace qm::bench
