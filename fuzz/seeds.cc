// Writes the seed corpus of the fuzz targets into <folder>/<target>/seed-N; the build runs it
// into <build>/fuzz-seeds, which scripts/fuzz.sh reads. Usage: qm_fuzz_seeds <folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "support/zip_fixture.h"

namespace {

using namespace std::string_literals;

// Builds small sample inputs in memory and writes each one as a file in a folder named after its
// set. The helpers at the top turn numbers, chunk bodies, raw rows and hex text into bytes; the
// seed functions join these into whole inputs, and main adds further ones inline, gathers them in
// one table and writes the table out. Inputs travel as std::string because they hold NUL bytes; a
// literal with a NUL inside needs the s suffix, or it would end at that NUL.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The CRC field is filled with four zero bytes rather than computed, so these chunks suit readers
// that do not check it; png_chunk_crc is the one for input that libpng decodes. The length counts
// the data alone, without type or CRC.
std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + "\0\0\0\0"s;
}

// A chunk with its real CRC (libpng checks those of critical chunks).
std::string png_chunk_crc(const std::string& type, const std::string& data) {
  // The CRC of a PNG chunk covers the type and the data but not the length, hence the joined body
  // here while the length below comes from data.size().
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

std::string zlib_of(const std::string& raw) {
  // size goes into compress as the room available, at the worst case given by compressBound, and
  // comes back as the length really written. The resize then drops the unused tail, which would
  // otherwise follow the stream as NUL bytes.
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  out.resize(size);
  return out;
}

// A 2 × 2 RGBA animated PNG: a full first frame, then a 1 × 1 frame blended over it at (1, 1)
// and disposed of as "previous".
std::string apng_seed() {
  // Each row starts with its filter byte, 0 for none, followed by two RGBA pixels of four bytes: 2
  // × (1 + 8) = 18 bytes before compression.
  const std::string rows = "\0"s + std::string(8, '\x80') + "\0"s + std::string(8, '\x40');
  // One filter byte and one pixel, red at alpha 0x80; the half transparency makes blending over
  // the first frame give a different result from replacing it.
  const std::string dot = "\0\xFF\0\0\x80"s;
  auto fctl = [](std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint32_t x, std::uint32_t y,
                 char dispose, char blend) {
    // The four fixed bytes are the delay as a fraction, 1/10 of a second. With five 32-bit fields
    // before them and the dispose and blend bytes after, the body has the 26 bytes an fcTL chunk
    // must have.
    return png_chunk_crc("fcTL", be32(seq) + be32(w) + be32(h) + be32(x) + be32(y) + "\0\x01\0\x0A"s +
                                     std::string(1, dispose) + std::string(1, blend));
  };
  // fcTL and fdAT chunks share one sequence: 0 and 1 for the two frame controls, then 2 at the
  // head of the fdAT data. The first frame's pixels sit in IDAT, which carries no number. A new
  // frame has to continue this count and raise the 2 in acTL, whose second field, 0, means endless
  // play. The eXIf block is a big-endian directory with a single entry, orientation 6.
  return "\x89PNG\r\n\x1A\n"s + png_chunk_crc("IHDR", be32(2) + be32(2) + "\x08\x06\0\0\0"s) +
         png_chunk_crc("acTL", be32(2) + be32(0)) +
         png_chunk_crc("eXIf", "MM\0*"s + be32(8) + "\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0"s + be32(0)) +
         fctl(0, 2, 2, 0, 0, 0, 0) +
         png_chunk_crc("IDAT", zlib_of(rows)) + fctl(1, 1, 1, 1, 1, 2, 1) +
         png_chunk_crc("fdAT", be32(2) + zlib_of(dot)) + png_chunk_crc("IEND", "");
}

// A 2 × 2 lossless WebP with alpha, and a two-frame animated WebP of it (libwebp 1.2.4).
constexpr const char* kStillWebp =
    "5249464634000000574542505650384c270000002f014000101f201048da1f7a0d014191ffa3cdbf80a0e8bae502e6"
    "468382b40d58d4dd88fec70300";
constexpr const char* kAnimatedWebp =
    "524946469600000057454250565038580a00000012000000010000010000414e494d06000000ffffffff0000414e4d"
    "463a000000000000000000010000010000640000025650384c220000002f014000101f201048da1f7a8d987f0141d1"
    "75cb05781ac8a46d436d772da2fff101414e4d4628000000000000000000000000000000640000005650384c0f0000"
    "002f000000000710458efe0722a2ff0100";

// A 1 × 1 GIF of `frames` images behind graphic control extensions, with no trailer when `cut`.
std::string gif_frames(int frames, bool cut) {
  // Flag byte 0x80 announces a global colour table of two entries, so exactly 2 × 3 = 6 bytes must
  // follow the header.
  std::string b = "GIF89a\x01\0\x01\0\x80\0\0"s + std::string(6, '\0');
  // Each turn adds a control extension with a delay of 10 hundredths of a second and a 1 × 1 image
  // that uses the global table. With frames at 0 only the header and table remain.
  for (int i = 0; i < frames; ++i)
    b += "\x21\xF9\x04\x01\x0A\0\0\0"s + "\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0"s;
  if (!cut) b += '\x3B';
  return b;
}

// A GIF without a global table whose image carries a local one, after a comment extension.
std::string gif_local_table() {
  // The comment text is a separate literal because a, b and c are hex digits: written together,
  // \x03abc would be read as one escape. Image flags 0x81 mean a local table of 2^(1+1) = 4
  // colours, which is the 12 bytes that follow.
  return "GIF87a\x02\0\x02\0\0\0\0"s + "\x21\xFE\x03" "abc\0"s +
         "\x2C\0\0\0\0\x02\0\x02\0\x81"s + std::string(12, '\x7F') + "\x02\x02\x44\x01\0\x3B"s;
}

// Reads two digits per byte. The test of h[0] before h[1] stops at the terminator without reading
// beyond it, and a single digit left at the end is dropped.
std::string from_hex(const char* h) {
  std::string out;
  for (; h[0] && h[1]; h += 2) out += static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16));
  return out;
}

// Inputs of the optimal Deflate coder, each under 4 KiB: filtered rows of a drawn picture, a
// long run (the long-repeat shortcut), noise (stored blocks), text, a photo's smooth rows, and
// noise then repeats (a block split between them).
// A FLAC stream's start: STREAMINFO (44.1 kHz stereo 16-bit, 88,200 samples), a PICTURE block,
// then a frame's sync code; and the same without the picture, its STREAMINFO marked last.
std::vector<std::string> flac_seeds() {
  // The fields add up to the 34 bytes STREAMINFO must have: 10 for block and frame sizes, 8
  // packed, 16 for the MD5. In the packed part the first 20 bits, 0x0ac44, are 44,100; the next
  // hex digit 2 and the f after it hold channels minus one (1) and bits minus one (15); the last
  // 36 bits, 0x15888, are 88,200 samples.
  const std::string info = "\x10\x00\x10\x00\0\0\x0e\0\x30\x00"s +
                           "\x0a\xc4\x42\xf0\x00\x01\x58\x88"s + std::string(16, '\x5a');
  // Type 3 is a front cover, and 9 is the length of "image/png". An empty description follows,
  // then five zero 32-bit fields: width, height, depth, colour count and data length, so no
  // picture data comes after them.
  const std::string picture = "\0\0\0\x03\0\0\0\x09image/png\0\0\0\0"s + std::string(20, '\0');
  auto block = [](int type, bool last, const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // The top bit of the first byte marks the last metadata block and the lower seven bits hold
    // its type; the length is 24 bits, big-endian. The picture as last block thus starts with 6 |
    // 0x80 = 0x86 and the length 41.
    return std::string{static_cast<char>(type | (last ? 0x80 : 0)), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} + body;
  };
  // Exactly one block in each stream may carry the last mark, since the frames start right behind
  // it. The sync codes differ too: 0xfff8 is for fixed and 0xfff9 for variable block sizes.
  return {"fLaC" + block(0, false, info) + block(6, true, picture) + "\xff\xf8\x69\x08"s,
          "fLaC" + block(0, true, info) + "\xff\xf9"s};
}

std::vector<std::string> optimal_deflate_seeds() {
  // A fixed start value keeps the noise identical from run to run. The bytes are taken from bit 16
  // upwards because the low bits of such a generator repeat after a short period. noise and photo
  // draw from the same state, so swapping their loops or changing a count alters the bytes of both
  // or of the later one.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<char>(state >> 16);
  };
  std::string drawn;
  for (int y = 0; y < 32; ++y) {
    // A row is one leading byte cycling through 0 to 4, the PNG filter types, and 96 samples, so
    // 97 bytes; 32 rows give 3,104.
    drawn += static_cast<char>(y % 5);
    // Checks 12 samples wide and 8 rows high: at y = 0, x = 12 the sum is 1 and gives 0xF0, while
    // at y = 8, x = 12 it is 2 and gives 0x10.
    for (int x = 0; x < 96; ++x) drawn += static_cast<char>((x / 12 + y / 8) % 2 ? 0xF0 : 0x10);
  }
  std::string run = "head" + std::string(2000, '\0') + "tail" + std::string(900, 'z');
  std::string noise, photo, text;
  for (int i = 0; i < 1024; ++i) noise += next();
  // The integer division yields 0 or 1, so the base is 128 for 150 bytes and 188 for the next 150.
  // The mask adds 0 to 7, which keeps the maximum at 195, inside a byte.
  for (int i = 0; i < 3000; ++i) photo += static_cast<char>(128 + 60 * ((i % 300) / 150) + (next() & 7));
  while (text.size() < 2048) text += "the quick brown fox jumps over the lazy dog; ";
  // 600 noise bytes, then the first row of drawn, 97 bytes, twelve times: the statistics change
  // sharply at one point.
  std::string mixed = noise.substr(0, 600);
  for (int i = 0; i < 12; ++i) mixed += drawn.substr(0, 97);
  return {"", "a", drawn, run, noise, photo, text, mixed};
}

}  // namespace

// A 2 × 2 grey TIFF with XMP, EXIF and GPS directories.
std::string tiff_seed() {
  // The offsets used below are fixed numbers that follow from this layout. The directory starts at
  // 8 and takes 2 + 12 × 12 + 4 = 150 bytes, so EXIF begins at 158; that one takes 2 + 12 + 4 =
  // 18, so GPS begins at 176 and the samples at 194. Adding an entry to the main directory moves
  // all three by 12.
  std::string t = "II*\0\x08\0\0\0"s;
  auto le16 = [&](std::uint32_t v) { t += static_cast<char>(v & 0xFF), t += static_cast<char>(v >> 8); };
  auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF), le16(v >> 16); };
  // The last field holds the value itself when it fits in four bytes, or else an offset. Writing a
  // 16-bit value as 32 bits works because the file is little-endian: its low half comes first,
  // where readers look for it.
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    le16(tag), le16(type), le32(count), le32(value);
  };
  // The count must equal the number of entries written below, and TIFF wants their tags in
  // ascending order.
  le16(12);
  entry(256, 3, 1, 2), entry(257, 3, 1, 2), entry(258, 3, 1, 8), entry(259, 3, 1, 1);
  entry(262, 3, 1, 1), entry(273, 4, 1, 194), entry(277, 3, 1, 1), entry(278, 3, 1, 2);
  // Tag 279 is the strip's length, 2 × 2 samples of one byte. The XMP packet is four bytes long
  // and therefore sits in the value field: 0x3E2F783C stored low byte first reads "<x/>".
  entry(279, 4, 1, 4), entry(700, 1, 4, 0x3E2F783C), entry(34665, 4, 1, 158), entry(34853, 4, 1, 176);
  le32(0);
  le16(1), entry(36864, 7, 4, 0x30333230), le32(0);  // EXIF: version "0230"
  le16(1), entry(1, 2, 2, 'N'), le32(0);             // GPS: latitude reference
  t += "\x10\x80\xF0\x40"s;
  return t;
}

// A 4 × 2 run-length bitmap (`bpp` 8: BI_RLE8, 4: BI_RLE4) with runs, a literal, a move and
// the end marks.
std::string rle_bmp_seed(std::uint16_t bpp) {
  // A literal stretch has to end on a 16-bit boundary. In the 8-bit data three literal pixels take
  // three bytes and need a zero after them; in the 4-bit data they fill two bytes with a spare
  // half, so no padding byte follows.
  const std::string data = bpp == 8 ? "\x02\x01\0\x03\x02\x03\x01\0\0\0\0\x02\x01\0\x01\x03\0\x01"s
                                    : "\x03\x12\0\x03\x31\x20\0\0\x04\x33\0\x01"s;
  std::string b = "BM"s;
  auto le16 = [&](std::uint32_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8); };
  auto le32 = [&](std::uint32_t v) { le16(v & 0xFFFF), le16(v >> 16); };
  // The pixel offset 70 is 14 bytes of file header, 40 of info header and 4 × 4 of palette. The 18
  // bytes of 8-bit data make a file size of 88.
  le32(70 + static_cast<std::uint32_t>(data.size())), le32(0), le32(70);
  le32(40), le32(4), le32(2), le16(1), le16(bpp), le32(bpp == 8 ? 1 : 2);
  // The 4 is the number of colours used. A zero there would mean the full palette for the depth,
  // 256 entries at 8 bits, and the offset of 70 would no longer match.
  le32(static_cast<std::uint32_t>(data.size())), le32(0), le32(0), le32(4), le32(0);
  b += "\0\0\0\0\0\0\xFF\0\0\xFF\0\0\xFF\0\0\0"s;
  return b + data;
}

int main(int argc, char** argv) {
  // Wrong usage returns 2, a failed write 1, so a calling script can tell them apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];

  const std::string png = "\x89PNG\r\n\x1A\n"s +
                          png_chunk("IHDR", be32(16) + be32(16) + "\x08\x03\0\0\0"s) +
                          png_chunk("acTL", be32(2) + be32(0)) + png_chunk("tRNS", "\0"s) +
                          png_chunk("IDAT", "x") + png_chunk("IEND", "");
  // Header and colour table take 19 bytes and the control extension 8, so the cut at 30 bytes in
  // the gif_decode set ends three bytes into the first image descriptor. Changing the lengths here
  // moves that cut.
  const std::string gif = "GIF89a\x02\0\x02\0\x80\0\0"s + std::string(6, '\0') +
                          "\x21\xF9\x04\x01\0\0\0\0"s + "\x2C\0\0\0\0\x02\0\x02\0\0\x02\x02\x44\x01\0"s +
                          "\x2C\0\0\0\0\x02\0\x02\0\0\x02\x02\x44\x01\0\x3B"s;
  // VP8X flags 0x12 set alpha and animation. The canvas sides are stored minus one in three bytes
  // each, so 0x0F stands for 16.
  const std::string webp = "RIFF\0\0\0\0WEBPVP8X\x0A\0\0\0\x12\0\0\0\x0F\0\0\x0F\0\0"s;
  // The box size is split from "ftyp" because f is a hex digit and would be drawn into the \x1C
  // escape. 0x1C is 28: size, type, major brand and version at four bytes each, then three
  // compatible brands. The alpha text lies behind the box.
  const std::string heif = "\0\0\0\x1C" "ftypavis\0\0\0\0avifmif1msf1"s + "auxid:alpha";
  const std::string jpeg = "\xFF\xD8\xFF\xE1\0\x20http://ns.adobe.com/xap/1.0/\0hdrgm:Version"s +
                           "\xFF\xE2\0\x08MPF\0"s + "\xFF\xC0\0\x11\x08\0\x10\0\x10\x03"s;
  // An 8 × 8 grey baseline JPEG (quality 50), as hex.
  std::string grey_jpeg;
  for (const char* h =
      "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318281a181616183123"
      "251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffc0000b080008"
      "000801011100ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b51000020103"
      "03020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1f024336272"
      "82090a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a737475"
      "767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9"
      "cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda0008010100003f00afe0d4ff00575fff"
      "d9";
       h[0] && h[1]; h += 2)
    grey_jpeg += static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16));
  const std::string ftyp = "\0\0\0\x18" "ftypmif1\0\0\0\0heicavif"s;
  const std::string zip = qm::test::make_zip({{"mimetype", "application/epub+zip"}});
  const std::string ogg = "OggS\0\x02"s + std::string(22, '\0') + "\x01\x13OpusHead";
  // Many numbers arrive as strings, one with a plus sign. The average frame rate 0/0 has no value,
  // while the other rate gives 30000/1001, about 29.97.
  const std::string report =
      R"({"format":{"duration":"1.5","bit_rate":"+128000","probe_score":100},"streams":[)"
      R"({"codec_type":"video","codec_name":"hevc","width":64,"height":48,"avg_frame_rate":"0/0",)"
      R"("r_frame_rate":"30000/1001","pix_fmt":"yuv420p10le","color_transfer":"smpte2084",)"
      R"("side_data_list":[{"side_data_type":"DOVI configuration record"}],)"
      R"("disposition":{"attached_pic":0}},{"codec_type":"audio","codec_name":"aac",)"
      R"("sample_rate":"48000","channels":2,"bits_per_raw_sample":"0"}]})";

  // There is no cross-reference table, so objects can be found only by scanning. The outline item
  // names itself as First and Next, a loop that a walk must break, and the page has no resources
  // of its own but inherits those of its parent.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R /Outlines 6 0 R /Metadata 7 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /Im 5 0 R >> >> >>"
      " endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R"
      " /Annots [<< /Rect [0 0 5 5] /AP << /N 8 0 R >> >>] >> endobj\n"
      "4 0 obj << /Length 35 >> stream\nq 9 0 0 9 0 0 cm /Im Do Q BI ID x EI\nendstream endobj\n"
      "5 0 obj << /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /Length 1 >> stream\n"
      "x\nendstream endobj\n6 0 obj << /First 6 0 R /Next 6 0 R >> endobj\n"
      "7 0 obj << /Type /Metadata /Length 18 >> stream\npdfaid:part=\"1\"\nendstream endobj\n"
      "8 0 obj << /Subtype /Form /BBox [0 0 1 1] /Length 6 >> stream\n/Im Do\nendstream endobj\n"
      "trailer << /Root 1 0 R >>\n%%EOF\n";
  // Images for the image pass: grey samples with a soft mask and a colour key, a grey JPEG.
  auto stream = [](int n, const std::string& dict, const std::string& data) {
    // /Length is measured from the data, so dict must not bring its own. The newline before
    // endstream is not counted.
    return std::to_string(n) + " 0 obj << " + dict + " /Length " + std::to_string(data.size()) +
           " >> stream\n" + data + "\nendstream endobj\n";
  };
  auto hex_of = [](const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
      // The cast matters where char is signed: a byte such as 0xff would otherwise be negative and
      // index before the digits.
      out += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
      out += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
    }
    return out;
  };
  // The page names only objects 5 and 6; 7 is reached as the soft mask of 5, and 8 is not referred
  // to. The 128 digits of object 5 decode to 64 bytes, one per pixel of 8 × 8, as /DL states.
  // Object 8 lists two filters in decoding order, hex first and then JPEG, and the ">" added to
  // hex_of's result is the end mark the hex filter expects.
  const std::string pdf_images =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R"
      " /Resources << /XObject << /A 5 0 R /B 6 0 R >> >> >> endobj\n" +
      stream(4, "", "q 1 0 0 1 0 0 cm /A Do /B Do Q") +
      stream(5, "/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8"
                " /SMask 7 0 R /Mask [0 9] /Filter /ASCIIHexDecode /DL 64",
             std::string(128, '8') + ">") +
      stream(6, "/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8"
                " /Filter /DCTDecode", grey_jpeg) +
      stream(7, "/Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 /Matte [0]",
             std::string(64, 'm')) +
      stream(8, "/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8"
                " /Filter [/AHx /DCT]", hex_of(grey_jpeg) + ">") +
      "trailer << /Root 1 0 R >>\n%%EOF\n";
  // AVIF files made by libavif: a 4 × 4 still with alpha, and a sequence of two frames (as hex).
  const std::string avif_still = from_hex(
      "00000020667479706176696600000000617669666d6966316d6961664d4131420000018d6d6574610000000000000028"
      "68646c720000000000000000706963740000000000000000000000006c696261766966000000000e7069746d00000000"
      "00010000002c696c6f630000000044000002000100000001000001eb0000002b000200000001000001b5000000360000"
      "004269696e660000000000020000001a696e6665020000000001000061763031436f6c6f72000000001a696e66650200"
      "00000002000061763031416c706861000000001a69726566000000000000000e6175786c000200010001000000c36970"
      "72700000009d6970636f0000001469737065000000000000000400000004000000107069786900000000030808080000"
      "000c6176314381000c0000000013636f6c726e636c78000200020002800000000e706978690000000001080000000c61"
      "76314381001c0000000038617578430000000075726e3a6d7065673a6d706567423a636963703a73797374656d733a61"
      "7578696c696172793a616c706861000000001e69706d6100000000000000020001040102830400020401058607000000"
      "696d64617412000a0518047d8540322b1000031f169b6cdffd19ef5f84aad82d0cc70a1b10ed04b0ec43531c2f0615c8"
      "03aa07db90a58de540435812000a0518047d810832201a00134d34c4000234c91f265ff5d46b432ce1b6ebf287df6c11"
      "9c57c46cb180");
  const std::string avif_sequence = from_hex(
      "0000002c66747970617669730000000061766966617669736d73663169736f386d6966316d6961664d413142000000f2"
      "6d657461000000000000002868646c720000000000000000706963740000000000000000000000006c69626176696600"
      "0000000e7069746d0000000000010000001e696c6f630000000044000001000100000001000003cf0000003000000028"
      "69696e660000000000010000001a696e6665020000000001000061763031436f6c6f72000000006a697072700000004b"
      "6970636f0000001469737065000000000000000400000004000000107069786900000000030808080000000c61763143"
      "81000c0000000013636f6c726e636c78000200020002800000001769706d610000000000000001000104010283040000"
      "02a96d6f6f76000000786d7668640100000000000000e745fc5900000000e745fc59000003e800000000000000a00001"
      "000001000000000000000000000000010000000000000000000000000000000100000000000000000000000000004000"
      "000000000000000000000000000000000000000000000000000000000001000002297472616b00000068746b68640100"
      "000100000000e745fc5900000000e745fc59000000010000000000000000000000a00000000000000000000000000000"
      "000000010000000000000000000000000000000100000000000000000000000000004000000000040000000400000000"
      "01b96d6469610000002c6d6468640100000000000000e745fc5900000000e745fc59000003e800000000000000a055c4"
      "00000000002868646c720000000000000000706963740000000000000000000000006c696261766966000000015d6d69"
      "6e6600000014766d68640000000100000000000000000000002464696e660000001c6472656600000000000000010000"
      "000c75726c20000000010000011d7374626c000000147374636f0000000000000001000003cf0000001c737473630000"
      "0000000000010000000100000002000000010000001c7374737a000000000000000000000002000000300000001a0000"
      "001473747373000000000000000100000001000000207374747300000000000000020000000100000028000000010000"
      "007800000095737473640000000000000001000000856176303100000000000000010000000000000000000000000000"
      "00000004000400480000004800000000000000010a414f4d20436f64696e670000000000000000000000000000000000"
      "000000000018ffff0000000c6176314381000c0000000013636f6c726e636c7800020002000280000000106363737400"
      "0000007c000000000000526d64617412000a09000000008f9b5f210832211000d0009a69a62834c84a32b59b50b67060"
      "954be2664c9c50c7efae6c2a8d8e151200321630038080fdf806d00082082028204a001f906d9f5c4f");
  // The first member of each pair becomes a folder and an input's place in its list becomes N, so
  // inserting one in the middle renumbers those after it. The png_layout streams are stored zlib
  // blocks written by hand: length 4 needs the complement 0xfffb, and the bytes 00 ff 00 00 need
  // the Adler-32 value 0x03010100. Editing such pixels means recomputing that sum.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
      {"sniff",
       {png, gif, webp, heif, jpeg, ftyp, zip, ogg, report, "II*\0"s, "\xFF\x0A",
        "ID3\x04\0\0\0\0\0\0\xFF\xFB"s, "\xEF\xBB\xBF <?xml version='1.0'?>\n<svg/>",
        "  %PDF-1.7", "\x1A\x45\xDF\xA3 webm", "\x30\x26\xB2\x75\x8E\x66\xCF\x11",
        "RIFF\0\0\0\0WAVEfmt "s, "FORM\0\0\0\0AIFF"s,
        std::string(300, 'x') + "\nexport const caf\u00e9 = 1;\r\n"}},
      {"marker",
       {R"({"mode":"smart","score":87.5,"appVersion":"0.6.0","at":"2025-01-31T09:05:00Z"})",
        R"(["lossless",null,"0.6.0","2025-01-31T09:05:00Z"])",
        R"({"mode":"custom","appVersion":"0.6.0","at":"x","future":{"a":[1,2]}})",
        R"({"mode":"smart","mode":"smart","appVersion":"0.6.0","at":"x"})",
        R"({"mode":"smaller","score":1e400,"appVersion":"\u00e9","at":"x"} )"}},
      {"image_head", {png, gif, webp, heif, jpeg, "BM\0\0\0\0\0\0\0\0"s, "8BPS\0\x01"s}},
      {"png_layout",
       {"\x89PNG\r\n\x1A\n"s + png_chunk("IHDR", be32(1) + be32(1) + "\x08\x02\0\0\0"s) +
            png_chunk("IDAT", "\x78\x01\x01\x04\x00\xfb\xff\x00\xff\x00\x00\x03\x01\x01\x00"s) +
            png_chunk("IEND", ""),
        "\x89PNG\r\n\x1A\n"s + png_chunk("IHDR", be32(1) + be32(1) + "\x08\x03\0\0\x01"s) +
            png_chunk("PLTE", "\x10\x20\x30"s) + png_chunk("tRNS", "\x80"s) +
            png_chunk("IDAT", "\x78\x01\x01\x02\x00\xfd\xff\x00\x00\x00\x02\x00\x01"s) +
            png_chunk("IEND", "")}},
      {"optimal_deflate", optimal_deflate_seeds()},
      {"zip_reader",
       {zip,
        qm::test::craft_zip({{.name = "word/document.xml", .data = "<w/><w/><w/><w/>", .method = 8,
                              .descriptor = true},
                             {.name = "dir/", .data = ""}},
                            "comment")}},
      {"jpeg_glue", {jpeg, grey_jpeg}},
      {"tiff_rewrite", {tiff_seed()}},
      {"flac_header", flac_seeds()},
      {"bmp_decode", {rle_bmp_seed(8), rle_bmp_seed(4)}},
      {"heif_item_editor", {heif}},
      {"container_readers", {heif, avif_still, tiff_seed(), "Exif\0\0"s + tiff_seed()}},
      {"opf_cover",
       {R"(<package xmlns="http://www.idpf.org/2007/opf"><manifest><item id="c" href="c.jpg" )"
        R"(properties="cover-image"/></manifest></package>)",
        R"(<package><metadata><meta name="cover" content="i"/></metadata><manifest>)"
        R"(<item id="i" href="img/cover.png"/></manifest></package>)",
        R"(<!DOCTYPE p [<!ENTITY e "x">]><package>&e;</package>)",
        R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)",
        qm::test::craft_zip(
            {{.name = "META-INF/container.xml",
              .data = R"(<container><rootfiles><rootfile full-path="o.opf"/></rootfiles></container>)"},
             {.name = "o.opf",
              .data = R"(<package><manifest><item href="c.png" properties="cover-image"/></manifest></package>)"},
             {.name = "c.png", .data = png, .method = 8}})}},
      {"pdf", {pdf, "%PDF-1.7\ntrailer << /Root << /Pages << /Kids [] >> >> >>", pdf_images}},
      {"pdf_trailer",
       {pdf, "xref\n0 3\ntrailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n0\n%%EOF",
        "5 0 obj << /Type /XRef /Size 1000000 /W [1 4 2] >> stream\nendstream\nstartxref\n0\n%%EOF"}},
      {"svg_minify",
       {"<?xml version=\"1.0\"?>\n<!-- c --><?pi value?><svg xmlns=\"http://www.w3.org/2000/svg\" "
        "xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "inkscape:version=\"1\">\n  <metadata>m</metadata>\n  <g xml:space=\"preserve\"> <use xlink:href=\"#a\"/> "
        "</g><text> a &amp; b </text><style><![CDATA[a>b{}]]></style><inkscape:x/></svg>",
        "<!DOCTYPE svg SYSTEM \"x.dtd\"><svg xmlns=\"http://www.w3.org/2000/svg\"><text>&nbsp;</text>"
        "<g xmlns:p=\"u\"><p:a xmlns:p=\"u\" p:b=\"&quot;&lt;\"/></g></svg>",
        "<svg xmlns=\"http://www.w3.org/2000/svg\"><filter id=\"f\"><feGaussianBlur stdDeviation=\"300\"/>"
        "<feOffset/></filter><style>rect{opacity:.5}</style><rect filter=\"url(#f)\" mask=\"url(#m)\"/>"
        "<rect style=\"filter: url(#f); mix-blend-mode:multiply\" fill-opacity=\".5\"/><use href=\"#a\"/></svg>"}},
      {"update_manifest",
       {R"({"version":"0.7.0-rc.1+b","notes":"n","platforms":{"linux-x86_64":)"
        R"({"url":"https://h/q.tar.gz","signature":"s"}}})",
        "untrusted comment: signature\nRUQAAAAAAAAAAA" + std::string(85, 'A') +
            "=\ntrusted comment: version:1.0.0 platform:linux-x86_64\n" + std::string(86, 'A') +
            "==\n",
        "untrusted comment: minisign public key\nRWQAAAAAAAAAAA" + std::string(42, 'A') + "\n"}},
      {"webp_apng", {apng_seed(), webp, from_hex(kStillWebp), from_hex(kAnimatedWebp)}},
      {"gif_decode", {gif, gif.substr(0, 30), gif_frames(70, false), gif_frames(3, true),
                      gif_local_table()}},
      {"avif_read", {avif_still, avif_sequence, heif}},
  };
  for (const auto& [name, inputs] : sets) {
    std::filesystem::create_directories(root / name);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // Binary mode keeps newline bytes in the inputs from being translated on platforms that do
      // so.
      std::ofstream f(root / name / ("seed-" + std::to_string(i)),
                      std::ios::binary | std::ios::trunc);
      f.write(inputs[i].data(), static_cast<std::streamsize>(inputs[i].size()));
      // The stream buffers its output, so a full disk may only show on flush; the destructor would
      // close the file without reporting it. A failed open also ends up here, because the stream
      // is already in a failed state.
      if (!f.flush()) {
        std::fprintf(stderr, "could not write the seeds of %s\n", name.c_str());
        return 1;
      }
    }
  }
  return 0;
}
