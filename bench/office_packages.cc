/*
 * Builds the office bench's input: synthetic pictures, filler XML and the archives that hold them.
 * Pictures start as packed RGB samples, gain an opaque alpha channel, and go through the engine's
 * own encoders. package_entries puts picture bytes beside generated text parts as a list of names
 * and data, and zip_entries writes that list to disk and packs it with the zip command. The random
 * content comes from generators seeded by the caller, so equal arguments give equal input.
 */
#include "office_packages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_common.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/png/png_encode.h"

namespace qm::bench {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& b) {
  // Entry names such as word/media/x.png carry folders, which have to exist before the stream can
  // open the file.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << b;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<uint8_t> photo_pixels(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 6.0);
  // Widening w before multiplying keeps the sample count out of int arithmetic.
  std::vector<uint8_t> px(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // The wave stays within 38 to 218, and each channel has its own frequency, so the channels
        // are not copies of one another.
        double v = 128 + 90 * std::sin((x * (c + 1) + seed * 31) / 97.0) * std::cos(y / (61.0 + c * 7));
        const double dx = x - w * 0.6, dy = y - h * 0.4;
        if (dx * dx + dy * dy < (w / 6.0) * (w / 6.0)) v = 200 - c * 40;
        // Noise can push a value past either end, and converting an out-of-range double to uint8_t
        // is undefined, so the clamp comes first.
        px[(size_t(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v + noise(rng), 0.0, 255.0));
      }
  return px;
}

namespace {

// RGB samples as the engine's RGBA picture.
RgbaImage rgba_of(int w, int h, const std::vector<uint8_t>& rgb) {
  // Filling with 255 sets alpha to opaque; the loop below overwrites only the three colour
  // channels.
  Bits8 px(size_t(w) * h * 4, 255);
  for (size_t i = 0, n = size_t(w) * h; i < n; ++i)
    for (int c = 0; c < 3; ++c) px[i * 4 + c] = rgb[i * 3 + c];
  return RgbaImage{std::move(px), uint32_t(w), uint32_t(h), false};
}

}  // namespace

std::string jpeg_of(int w, int h, const std::vector<uint8_t>& rgb, float quality) {
  return encode_jpeg(rgba_of(w, h, rgb), JpegChroma::half, KeptMetadata{}, quality).value();
}

std::string png_of(int w, int h, const std::vector<uint8_t>& rgb) { return encode_png(rgba_of(w, h, rgb)).value(); }

std::string screenshot_png(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * h * 3, 245);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 3];
      if (y < 40) p[0] = 40, p[1] = 60, p[2] = 120;
      else if (x < 180) p[0] = p[1] = p[2] = 225;
      else if ((y / 14) % 2 == 0 && (x / 7 + y / 14) % 5 != 0 && (rng() & 3)) p[0] = p[1] = p[2] = 30;
    }
  return png_of(w, h, px);
}

std::string xml_body(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"the", "office", "engine", "packs", "every", "entry", "smaller",
                                "document", "picture", "slide", "table", "chapter"};
  std::string s = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document><w:body>)";
  // Length is checked before each paragraph, so the result passes n by up to one paragraph plus
  // the closing tags.
  while (s.size() < n) {
    s += "<w:p><w:r><w:t>";
    for (int i = 0; i < 12; ++i) s += std::string(words[rng() % 12]) + " ";
    s += "</w:t></w:r></w:p>";
  }
  return s + "</w:body></w:document>";
}

bool zip_entries(const fs::path& src, const fs::path& archive, const std::vector<Entry>& entries,
                 const std::string& flags, bool mimetype_first) {
  // zip adds to an archive that already exists, so a leftover one would keep its old entries.
  fs::remove(archive);
  for (const auto& e : entries) write_bytes(src / e.name, e.data);
  size_t first = 0;
  if (mimetype_first && !entries.empty() && entries[0].name == "mimetype") {
    // The commands run inside src, so archive must be an absolute path.
    if (std::system(("cd " + quote(src.string()) + " && zip -q -X -0 " + quote(archive.string()) +
                     " mimetype").c_str()) != 0)
      return false;
    first = 1;
  }
  // flags stays unquoted so that the shell splits several options.
  std::string cmd = "cd " + quote(src.string()) + " && zip -q -X " + flags + " " + quote(archive.string());
  for (size_t i = first; i < entries.size(); ++i) cmd += " " + quote(entries[i].name);
  return std::system(cmd.c_str()) == 0;
}

std::vector<Entry> package_entries(const std::string& kind, const std::vector<Entry>& pictures, unsigned seed) {
  const std::string types = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/></Types>)";
  std::vector<Entry> out = {{"[Content_Types].xml", types}};
  std::string media;
  if (kind == "docx") {
    out.push_back({"word/document.xml", xml_body(200000, seed)});
    media = "word/media/";
  } else if (kind == "pptx") {
    out.push_back({"ppt/presentation.xml", xml_body(4000, seed)});
    out.push_back({"ppt/slides/slide1.xml", xml_body(20000, seed + 1)});
    media = "ppt/media/";
  } else {
    // Any kind other than docx or pptx ends up here as a workbook.
    out.push_back({"xl/workbook.xml", xml_body(2000, seed)});
    out.push_back({"xl/worksheets/sheet1.xml", xml_body(60000, seed + 1)});
    media = "xl/media/";
  }
  for (const Entry& picture : pictures) out.push_back({media + picture.name, picture.data});
  return out;
}

}  // namespace qm::bench
