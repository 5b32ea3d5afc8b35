#!/usr/bin/env python3
"""Hostile and very large files through the dispatch harness, one child process per row.

  bench/bombs_bench.py --harness build/release/quillmark-harness [--scratch DIR] [--rows a,b]
                       [--stop-after S] [--timeout S] [--core N] [--as-limit GiB]
                       [--thin [--stop-at SHARES]]

Each row's input is generated once in the scratch folder (default /tmp/qm-bombs), then run alone
through the harness under "smart" (one core through taskset): itemsAdd, recipeSet and start,
until the job ends (its "job-done", or a queue with nothing running or queued after the start;
a start with nothing to run ends the row). The clock starts once the harness answers a first
queueState. The "/" row adds the root folder instead and ends with the itemsAdd reply.
While a row runs, queueState is sent every 0.5 s and the slowest answer is kept (timed when it is
read, and waited for up to 10 s after the row ends, so that answers behind a long last reply count).
Each row runs a second time with a stop S seconds after it started (--stop-after, default 2; for
a file row not before the start is answered) to measure the time from the stop to the end (the
job's end, or the itemsAdd reply); a row that ended before its stop went out counts 0. Printed
per row: input size, wall time, peak memory of the harness and its children together (sampled
from /proc every 0.1 s, and at least wait4's ru_maxrss), the slowest queueState answer, the stop
time, how the stopped run ended and the result.
Goals, printed after the table: each row ends within 60 s and 1.5 GB, stop to idle within 2 s,
queueState answered within 1 s. Inputs need only the Python standard library and ffmpeg (HEIC
and AVIF tiles, the photo).

With --thin, pictures of about 17 to 20 MP with one side of a few hundred pixels run beside a
square picture of the same pixels, each stopped at several moments (shares of its whole run):
goals, a thin picture's peak within 1.5 times its twin's, every stop within 2 s.

The goals hold for the release build (RelWithDebInfo) and for an AddressSanitizer build at the
same optimisation, whose harness (with the media probe child beside it) comes from:

  cmake -C cmake/asan_harness.cmake -S . -B build/asan -G Ninja
  cmake --build build/asan --target quillmark-harness quillmark-media-probe

(QM_SANITIZE builds at -O1 for the tests' sake; its harness takes about 1.4 times as long on the
PNG optimiser's rows.)
"""
import argparse
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import time
import zlib

from harness_lines import LineReader

# Runs the command as its child and writes the child's exit status and peak memory (wait4's
# ru_maxrss, KiB) to the file descriptor named first, so that each row measures its own process.
LAUNCHER = r"""
import os, sys
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
os.write(int(sys.argv[1]), ("%d %d" % (status, usage.ru_maxrss)).encode())
"""

MiB = 1 << 20
GiB = 1 << 30


# ---------------------------------------------------------------- small writers

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, width, height, depth, channels):
    colour = {3: 2, 4: 6}[channels]
    row_bytes = width * channels * depth // 8
    rows = [bytes([0]) + bytes(((x * 7 + k * 13) & 0xff) for x in range(row_bytes)) for k in range(16)]
    comp = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)))
        for y in range(height):
            data = comp.compress(rows[y % 16])
            if data:
                f.write(png_chunk(b"IDAT", data))
        f.write(png_chunk(b"IDAT", comp.flush()))
        f.write(png_chunk(b"IEND", b""))


def webp_lossless_34():
    payload = b"\x2f" + struct.pack("<I", 16382 | (16382 << 14)) + bytes(9)
    chunk = b"VP8L" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def lzw_gif(indices, min_code=2):
    """GIF LZW of a list of palette indices (standard variable-width codes, no early clears)."""
    clear, end = 1 << min_code, (1 << min_code) + 1
    table = {bytes([i]): i for i in range(clear)}
    next_code, width = end + 1, min_code + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xff)
            bits >>= 8
            nbits -= 8

    emit(clear)
    w = b""
    for i in indices:
        wc = w + bytes([i])
        if wc in table:
            w = wc
            continue
        emit(table[w])
        if next_code < 4096:
            table[wc] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear)
            table = {bytes([k]): k for k in range(clear)}
            next_code, width = end + 1, min_code + 1
        w = bytes([i])
    emit(table[w])
    emit(end)
    if nbits:
        out.append(bits & 0xff)
    blocks = bytearray([min_code])
    for k in range(0, len(out), 255):
        piece = out[k:k + 255]
        blocks += bytes([len(piece)]) + piece
    return bytes(blocks + b"\x00")


def write_gif(path, side, frames):
    data = lzw_gif([1] * (side * side))
    frame = (b"\x21\xf9\x04\x04\x05\x00\x00\x00"  # 50 ms, keep
             + b"\x2c" + struct.pack("<HHHH", 0, 0, side, side) + b"\x00" + data)
    with open(path, "wb") as f:
        f.write(b"GIF89a" + struct.pack("<HH", side, side) + b"\x91\x00\x00")
        f.write(bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255]))  # 4 colours
        f.write(b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00")
        for _ in range(frames):
            f.write(frame)
        f.write(b"\x3b")


def write_tiff_shared_tiles(path, side, tile=512):
    """A tiled RGB TIFF whose every tile offset points at the same Deflate tile."""
    tile_data = zlib.compress(bytes(((x * 3) & 0xff) for x in range(tile * 3)) * tile, 6)
    across = (side + tile - 1) // tile
    count = across * across
    entries = []
    data_at = 8
    tile_at = data_at
    bps_at = tile_at + len(tile_data)
    offs_at = bps_at + 6
    counts_at = offs_at + 4 * count
    ifd_at = counts_at + 4 * count
    ifd_at += ifd_at & 1

    def entry(tag, typ, n, value):
        entries.append(struct.pack("<HHI", tag, typ, n) + value)

    short = lambda v: struct.pack("<HH", v, 0)
    long_ = lambda v: struct.pack("<I", v)
    entry(256, 4, 1, long_(side))
    entry(257, 4, 1, long_(side))
    entry(258, 3, 3, long_(bps_at))
    entry(259, 3, 1, short(8))
    entry(262, 3, 1, short(2))
    entry(277, 3, 1, short(3))
    entry(284, 3, 1, short(1))
    entry(322, 3, 1, short(tile))
    entry(323, 3, 1, short(tile))
    entry(324, 4, count, long_(offs_at))
    entry(325, 4, count, long_(counts_at))
    with open(path, "wb") as f:
        f.write(b"II*\x00" + struct.pack("<I", ifd_at))
        f.write(tile_data)
        f.write(struct.pack("<HHH", 8, 8, 8))
        f.write(struct.pack("<I", tile_at) * count)
        f.write(struct.pack("<I", len(tile_data)) * count)
        if f.tell() < ifd_at:
            f.write(b"\x00")
        f.write(struct.pack("<H", len(entries)) + b"".join(entries) + struct.pack("<I", 0))


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", (version << 24) | flags) + payload)


def find_box(data, kind):
    at = data.find(kind)
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at - 4:at - 4 + size]


def coded_tile(scratch, codec, side):
    """One still tile through ffmpeg: (codec configuration box, coded sample)."""
    mp4 = os.path.join(scratch, "tile-%s-%d.mp4" % (codec, side))
    if codec == "hvc1":
        enc = ["-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-tag:v", "hvc1"]
    else:
        enc = ["-c:v", "libaom-av1", "-cpu-used", "8", "-still-picture", "1", "-pix_fmt", "yuv420p"]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=%dx%d,noise=alls=20:allf=t" % (side, side), "-frames:v", "1"] + enc + [mp4],
                   check=True)
    data = open(mp4, "rb").read()
    config = find_box(data, b"hvcC" if codec == "hvc1" else b"av1C")
    mdat = find_box(data, b"mdat")[8:]
    return config, mdat


def write_heif(path, codec, config, sample, tile_side, grid=None, ispe=None):
    """HEIF/AVIF with one coded item, or a grid (rows, cols, width, height) of tiles that are
    distinct items over the same stored bytes (readers give each tile one grid)."""
    brand = b"heic" if codec == b"hvc1" else b"avif"
    ftyp = box(b"ftyp", brand + struct.pack(">I", 0) + b"mif1" + brand + b"miaf")
    tile_w, tile_h = ispe or (tile_side, tile_side)
    tiles = grid[0] * grid[1] if grid else 1
    items = [(i + 1, codec, 1 if grid else 0) for i in range(tiles)]
    if grid:
        items.append((tiles + 1, b"grid", 0))
    primary = tiles + 1 if grid else 1
    grid_payload = (struct.pack(">BBBBHH", 0, 0, grid[0] - 1, grid[1] - 1, grid[2], grid[3]) if grid else b"")
    hdlr = full_box(b"hdlr", 0, 0, struct.pack(">I", 0) + b"pict" + bytes(12) + b"\x00")
    pitm = full_box(b"pitm", 0, 0, struct.pack(">H", primary))
    iinf = full_box(b"iinf", 0, 0, struct.pack(">H", len(items)) + b"".join(
        full_box(b"infe", 2, hidden, struct.pack(">HH", iid, 0) + kind + b"\x00") for iid, kind, hidden in items))
    iref = b""
    if grid:
        iref = full_box(b"iref", 0, 0, box(b"dimg", struct.pack(">HH", primary, tiles) + b"".join(
            struct.pack(">H", i + 1) for i in range(tiles))))
    props = [config, full_box(b"ispe", 0, 0, struct.pack(">II", tile_w, tile_h)),
             full_box(b"pixi", 0, 0, bytes([3, 8, 8, 8]))]
    assoc = [(i + 1, [0x81, 0x02, 0x03]) for i in range(tiles)]
    if grid:
        props.append(full_box(b"ispe", 0, 0, struct.pack(">II", grid[2], grid[3])))
        assoc.append((primary, [0x04, 0x03]))
    ipco = box(b"ipco", b"".join(props))
    ipma = full_box(b"ipma", 0, 0, struct.pack(">I", len(assoc)) + b"".join(
        struct.pack(">HB", iid, len(a)) + bytes(a) for iid, a in assoc))
    iprp = box(b"iprp", ipco + ipma)

    def meta_with(offsets):
        locs = [(i + 1, offsets[0], len(sample)) for i in range(tiles)]
        if grid:
            locs.append((primary, offsets[1], len(grid_payload)))
        iloc = full_box(b"iloc", 0, 0, bytes([0x44, 0x00]) + struct.pack(">H", len(locs)) + b"".join(
            struct.pack(">HHHII", iid, 0, 1, off, size) for iid, off, size in locs))
        return full_box(b"meta", 0, 0, hdlr + pitm + iloc + iinf + iref + iprp)

    head = len(ftyp) + len(meta_with((0, 0))) + 8
    meta = meta_with((head, head + len(sample)))
    with open(path, "wb") as f:
        f.write(ftyp + meta + box(b"mdat", sample + grid_payload))


def pdf_file(path, objects, root=1):
    """Objects numbered from 1: each a bytes body (dictionary, or dictionary + stream)."""
    with open(path, "wb") as f:
        f.write(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(objects, 1):
            offsets.append(f.tell())
            f.write(b"%d 0 obj\n" % i + body + b"\nendobj\n")
        xref = f.tell()
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
        for off in offsets:
            f.write(b"%010d 00000 n \n" % off)
        f.write(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, root, xref))


def stream(dictionary, data):
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def deflate_of_zeros(size, raw=False):
    comp = zlib.compressobj(9, zlib.DEFLATED, -15 if raw else 15)
    piece = bytes(64 * MiB)
    out = [comp.compress(piece) for _ in range(size // len(piece))]
    out.append(comp.flush())
    return b"".join(out)


def page_objects(content, resources):
    return [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources +
            b" /Contents 4 0 R >>",
            stream(b"", content)]


def write_pdf_big_image(path, side):
    comp = zlib.compressobj(6)
    row = bytes(((x * 5) & 0xff) for x in range(side * 3))
    parts = [comp.compress(row) for _ in range(side)]
    parts.append(comp.flush())
    objs = page_objects(b"q 600 0 0 600 6 96 cm /Im0 Do Q", b"<< /XObject << /Im0 5 0 R >> >>")
    objs.append(stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                       b"/BitsPerComponent 8 /Filter /FlateDecode" % (side, side), b"".join(parts)))
    pdf_file(path, objs)


def write_pdf_inflating_streams(path, count):
    packed = deflate_of_zeros(GiB)
    objs = page_objects(b"BT /F1 24 Tf 72 700 Td (streams) Tj ET", b"<< >>")
    objs[0] = b"<< /Type /Catalog /Pages 2 0 R /QmData [" + b" ".join(
        b"%d 0 R" % (5 + i) for i in range(count)) + b"] >>"
    for _ in range(count):
        objs.append(stream(b"/Filter /FlateDecode", packed))
    pdf_file(path, objs)


def zip_file(path, entries):
    """entries: (name, method, crc, uncompressed size, stored bytes)."""
    central = []
    with open(path, "wb") as f:
        for name, method, crc, size, data in entries:
            offset = f.tell()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x21, crc, len(data), size,
                                len(name), 0) + name + data)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, method, 0, 0x21, crc,
                                       len(data), size, len(name), 0, 0, 0, 0, 0, offset) + name)
        start = f.tell()
        blob = b"".join(central)
        f.write(blob)
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(blob), start, 0))


def write_epub_rootfiles(path, count):
    packed = deflate_of_zeros(GiB, raw=True)
    crc = 0
    zero = bytes(64 * MiB)
    for _ in range(GiB // len(zero)):
        crc = zlib.crc32(zero, crc)
    container = (b'<?xml version="1.0"?><container version="1.0" '
                 b'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>' +
                 b"".join(b'<rootfile full-path="OEBPS/c%d.opf" media-type="application/oebps-package+xml"/>' % i
                          for i in range(count)) + b"</rootfiles></container>")
    entries = [(b"mimetype", 0, zlib.crc32(b"application/epub+zip"), 20, b"application/epub+zip"),
               (b"META-INF/container.xml", 0, zlib.crc32(container), len(container), container)]
    for i in range(count):
        entries.append((b"OEBPS/c%d.opf" % i, 8, crc, GiB, packed))
    zip_file(path, entries)


def write_photo(path, side):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=%dx%d,gblur=sigma=3,noise=alls=6:allf=t" % (side // 4, side // 4),
                    "-frames:v", "1", "-vf", "scale=%d:%d:flags=bicubic" % (side, side),
                    "-pix_fmt", "yuvj420p", "-q:v", "1", "-f", "image2", "-c:v", "mjpeg", path], check=True)


def write_drawing(path, side):
    """Flat colour bars and text, enlarged without smoothing: a picture the search keeps at 4:4:4."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=%dx%d" % (side // 8, side // 8),
                    "-frames:v", "1", "-vf", "scale=%d:%d:flags=neighbor" % (side, side),
                    "-pix_fmt", "yuvj444p", "-q:v", "1", "-f", "image2", "-c:v", "mjpeg", path], check=True)


def write_svg_rects(path, count):
    """`count` small rects on a 4000 × 4000 canvas, about 28 bytes each."""
    with open(path, "wb") as f:
        f.write(b'<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000">\n')
        chunk = []
        for i in range(count):
            chunk.append(b'<rect x="%d" y="%d" width="3" height="3"/>\n' % (i % 4000, (i // 4000) % 4000))
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk) + b"</svg>\n")


def write_pdf_pages(path, pages):
    """`pages` empty pages under one page tree node."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (3 + i) for i in range(pages)) +
            b"] /Count %d >>" % pages]
    objs += [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"] * pages
    pdf_file(path, objs)


def write_pdf_objects(path, count):
    """One page and `count` small dictionaries the catalog reaches through one array."""
    objs = page_objects(b"BT /F1 24 Tf 72 700 Td (objects) Tj ET", b"<< >>")
    objs[0] = b"<< /Type /Catalog /Pages 2 0 R /QmData [" + b" ".join(
        b"%d 0 R" % (5 + i) for i in range(count)) + b"] >>"
    objs += [b"<< /Kind /Filler /N %d >>" % i for i in range(count)]
    pdf_file(path, objs)


def write_video_16k(path):
    """Two 16000 × 16000 grey PNG frames in Matroska: about 500 KB."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=16000x16000:r=2:d=1",
                    "-c:v", "png", "-pix_fmt", "gray", "-f", "matroska", path], check=True)


def write_svg_blurred_rects(path, count):
    """`count` rects each drawn through one feGaussianBlur of stdDeviation 300 (about 120 bytes each)."""
    with open(path, "wb") as f:
        f.write(b'<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">\n'
                b'<filter id="f"><feGaussianBlur stdDeviation="300"/></filter>\n')
        for i in range(count):
            f.write(b'<rect x="%d" y="%d" width="50" height="50" fill="#c33" filter="url(#f)"/>\n'
                    % (i * 37 % 950, i * 53 % 950))
        f.write(b"</svg>\n")


# ---------------------------------------------------------------- rows

def make_rows(scratch):
    def heif(name, codec, grid_side, ispe=None):
        def make(path):
            tile = 64 if ispe else 512
            config, sample = coded_tile(scratch, codec, tile)
            if ispe:
                write_heif(path, codec.encode(), config, sample, tile, ispe=ispe)
            else:
                n = (grid_side + tile - 1) // tile
                write_heif(path, codec.encode(), config, sample, tile, grid=(n, n, grid_side, grid_side))
        return make

    return [
        ("webp-34-bytes-16383", "webp", lambda p: open(p, "wb").write(webp_lossless_34())),
        ("png-400mp-rgb8", "png", lambda p: write_png(p, 20000, 20000, 8, 3)),
        ("png-400mp-rgba16", "png", lambda p: write_png(p, 20000, 20000, 16, 4)),
        ("heic-16000-grid", "heic", heif("heic", "hvc1", 16000)),
        ("avif-16000-grid", "avif", heif("avif", "av01", 16000)),
        ("tiff-400mp-shared-tiles", "tif", lambda p: write_tiff_shared_tiles(p, 20000)),
        ("epub-100-rootfiles-1gib", "epub", lambda p: write_epub_rootfiles(p, 100)),
        ("pdf-70-streams-1gib", "pdf", lambda p: write_pdf_inflating_streams(p, 70)),
        ("pdf-image-18900", "pdf", lambda p: write_pdf_big_image(p, 18900)),
        ("heic-ispe-lie-20000", "heic", heif("ispe", "hvc1", 0, ispe=(20000, 20000))),
        ("gif-20000-frames-512", "gif", lambda p: write_gif(p, 512, 20000)),
        ("jpeg-photo-100mp", "jpg", lambda p: write_photo(p, 10000)),
        ("jpeg-drawing-100mp", "jpg", lambda p: write_drawing(p, 10000)),
        ("svg-4m-rects", "svg", lambda p: write_svg_rects(p, 4000000)),
        ("svg-300k-rects", "svg", lambda p: write_svg_rects(p, 300000)),
        ("svg-49k-rects", "svg", lambda p: write_svg_rects(p, 49000)),
        ("pdf-100k-pages", "pdf", lambda p: write_pdf_pages(p, 100000)),
        ("pdf-1m-objects", "pdf", lambda p: write_pdf_objects(p, 1000000)),
        ("video-16000-png-frames", "mkv", write_video_16k),
        ("gif-1500k-frames-1x1", "gif", lambda p: write_gif(p, 1, 1500000)),
        ("gif-100k-frames-1x1", "gif", lambda p: write_gif(p, 1, 100000)),
        ("svg-200-blurred-rects", "svg", lambda p: write_svg_blurred_rects(p, 200)),
        ("svg-45k-blurred-rects", "svg", lambda p: write_svg_blurred_rects(p, 45000)),
        ("itemsAdd-root", None, None),  # adds "/" itself
    ]


# ---------------------------------------------------------------- PNG optimiser rows
# Pictures of identical rows (or one flat colour): tiny files whose filter trials and optimal
# parse each see the whole picture. The 39990-row ones sit just under the 120 MP cap; they and the
# flat one run under lossless, the others under smart.

def write_png_same_rows(path, width, height, depth, channels, flat=False):
    colour = {3: 2, 4: 6}[channels]
    row_bytes = width * channels * depth // 8
    row = bytes(row_bytes) if flat else bytes(((x * 2654435761) >> 13) & 0xff for x in range(row_bytes))
    row = b"\x00" + row
    comp = zlib.compressobj(9)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)))
        pending = b""
        for _ in range(height):
            pending += comp.compress(row)
            if len(pending) >= 1 << 20:
                f.write(png_chunk(b"IDAT", pending))
                pending = b""
        f.write(png_chunk(b"IDAT", pending + comp.flush()))
        f.write(png_chunk(b"IEND", b""))


def png_optimiser_rows():
    """(name, extension, writer, recipe) rows of the PNG optimiser."""
    lossless = {"quality": {"mode": "lossless"}}
    return [
        ("png-same-rows-3000x10000", "png", lambda p: write_png_same_rows(p, 3000, 10000, 8, 4), None),
        ("png-same-rows-3000x20000", "png", lambda p: write_png_same_rows(p, 3000, 20000, 8, 4), None),
        ("png-same-rows-39990-rgba8", "png", lambda p: write_png_same_rows(p, 3000, 39990, 8, 4), lossless),
        ("png-same-rows-39990-rgba16", "png", lambda p: write_png_same_rows(p, 3000, 39990, 16, 4), lossless),
        ("png-flat-100mp-rgb8", "png", lambda p: write_png_same_rows(p, 10000, 10000, 8, 3, True), lossless),
    ]


# ---------------------------------------------------------------- thin pictures
# Pictures just over 16 MP whose one side is hundreds of pixels and the other tens of thousands,
# each beside its square twin of about the same pixels: memory and stop should follow the pixels,
# not the shape.

def write_thin_photo(path, width, height, alpha=False):
    """A smooth photo-like picture with grain (ffmpeg): a JPEG, or a PNG whose every pixel has
    alpha 153."""
    small = "testsrc2=s=%dx%d,gblur=sigma=3,noise=alls=6:allf=t" % (max(width // 4, 32), max(height // 4, 32))
    scale = "scale=%d:%d:flags=bicubic" % (width, height)
    if alpha:
        out = ["-vf", scale + ",format=rgba,colorchannelmixer=aa=0.6", "-f", "image2", "-c:v", "png"]
    else:
        out = ["-vf", scale, "-pix_fmt", "yuvj420p", "-q:v", "1", "-f", "image2", "-c:v", "mjpeg"]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", small, "-frames:v", "1"] + out + [path],
                   check=True)


def thin_rows():
    """(name, extension, writer, twin): each thin shape and the square picture of its pixels."""
    return [
        ("png-rgba-65535x257", "png", lambda p: write_thin_photo(p, 65535, 257, True), "png-rgba-4104x4104"),
        ("jpeg-65500x301", "jpg", lambda p: write_thin_photo(p, 65500, 301), "jpeg-4440x4440"),
        ("jpeg-301x65500", "jpg", lambda p: write_thin_photo(p, 301, 65500), "jpeg-4440x4440"),
        ("png-rgba-4104x4104", "png", lambda p: write_thin_photo(p, 4104, 4104, True), None),
        ("jpeg-4440x4440", "jpg", lambda p: write_thin_photo(p, 4440, 4440), None),
    ]


def run_thin(args):
    """Each thin picture and its twin under smart: one whole run (time, peak), then a run stopped
    at each of --stop-at's shares of the whole run's time. Goals: a thin picture's peak at most
    1.5 times its twin's, every stop ended within 2 s."""
    shares = [float(v) for v in args.stop_at.split(",") if v]
    wanted = set(filter(None, args.rows.split(",")))
    print("%-20s %8s %9s  %s" % ("row", "time s", "peak MB", "stop s at share of the run (peak MB)"))
    measured, worst_stop, worst_ratio = {}, 0.0, 0.0
    for name, ext, make, twin in thin_rows():
        if wanted and name not in wanted and name not in [t for n, _, _, t in thin_rows() if n in wanted]:
            continue
        path = os.path.join(args.scratch, name + "." + ext)
        if not os.path.exists(path):
            make(path + ".part." + ext)
            os.replace(path + ".part." + ext, path)
        whole = run_row(args, path, 0.0)
        peak = whole["peak_mb"]
        stops = []
        for share in shares:
            r = run_row(args, path, max(0.1, share * whole["seconds"]))
            s = r["stop_to_end"] if r["stop_to_end"] is not None else (0.0 if r["result"] else float("inf"))
            worst_stop = max(worst_stop, s)
            peak = max(peak, r["peak_mb"])
            stops.append("%.2f: %.2f (%.0f)" % (share, s, r["peak_mb"]))
        measured[name] = (peak, twin)
        state = "TIMEOUT" if whole["timed_out"] else describe(whole["result"])[:40]
        print("%-20s %8.1f %9.0f  %s  [%s]" % (name, whole["seconds"], peak, ", ".join(stops), state))
        sys.stdout.flush()
    print()
    for name, (peak, twin) in measured.items():
        if twin in measured:
            ratio = peak / measured[twin][0]
            worst_ratio = max(worst_ratio, ratio)
            print("goal: %s peak within 1.5x %s's: %.0f / %.0f MB, ratio %.2f" %
                  (name, twin, peak, measured[twin][0], ratio / 1.5))
    if shares:
        print("goal: every stop of a thin or square picture within 2 s: worst %.2f s, ratio %.2f" %
              (worst_stop, worst_stop / 2.0))


def process_table():
    """Every process's parent, resident memory (KiB) and name, from /proc."""
    parents, rss, names = {}, {}, {}
    page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            pid = int(name)
            parents[pid], rss[pid] = int(fields[1]), int(fields[21]) * page_kb
            names[pid] = stat[stat.find("(") + 1:stat.rfind(")")]
        except (OSError, ValueError, IndexError):
            continue
    return parents, rss, names


def tree_rss_kb(root):
    """Resident memory of `root` and every process below it, KiB (0 once it is gone)."""
    parents, rss, _ = process_table()
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        todo += [p for p, parent in parents.items() if parent == pid]
    return total


def run_row(args, path, stop_after, recipe=None):
    """`recipe`: settings added to the recipe beside the output folder."""
    data = os.path.join(args.scratch, "run", os.path.basename(path) or "root")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    out_dir = os.path.join(data, "out")
    os.makedirs(out_dir)
    adds_root = path == "/"
    requests = [{"op": "itemsAdd", "args": {"paths": [path]}}]
    if not adds_root:
        settings = dict(recipe or {}, output={"mode": "folder", "folder": out_dir})
        requests += [{"op": "recipeSet", "args": settings},
                     {"op": "start", "args": {}}]
    limit = args.as_limit * GiB

    def child_setup():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    report_r, report_w = os.pipe()
    pin = ["taskset", "-c", str(args.core)] if args.core >= 0 else []  # -1: every processor
    cmd = [sys.executable, "-c", LAUNCHER, str(report_w), *pin, args.harness,
           "--data", os.path.join(data, "data")]
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            preexec_fn=child_setup, pass_fds=(report_w,))
    os.close(report_w)

    def send(request):
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.flush()

    reader = LineReader(proc.stdout)
    read_lines = lambda: reader.read(0.05)

    # The clock starts once the harness answers: its start-up is not the dispatcher's delay.
    send({"op": "queueState", "args": {}})
    answered = False
    while not answered and time.monotonic() < started + args.timeout:
        lines = read_lines()
        answered = lines is None or any(j.get("op") == "queueState" for j in lines)
    started = time.monotonic()
    for r in requests:
        send(r)
    result, stopped_at, ended_at, note = None, None, None, None
    asked, slowest_queue = [], 0.0
    next_ask, next_sample, peak_tree_kb = started + 0.5, started, 0
    deadline = started + args.timeout
    start_replied = False
    drain_until = None
    while True:
        now = time.monotonic()
        # A file row's stop waits for the start's answer: sent during the itemsAdd it would find
        # no job, and the start queued behind it would run the job whole.
        if (result is None and stop_after and stopped_at is None and now - started >= stop_after
                and (adds_root or start_replied)):
            send({"op": "stop", "args": {}})
            stopped_at = now
        if result is None and now >= next_ask:
            send({"op": "queueState", "args": {}})
            asked.append(now)
            next_ask = now + 0.5
        if now >= next_sample:
            peak_tree_kb = max(peak_tree_kb, tree_rss_kb(proc.pid))
            next_sample = now + 0.1
        if asked:  # an answer still missing counts as slow as its wait so far
            slowest_queue = max(slowest_queue, now - asked[0])
        if now >= deadline:
            break
        lines = read_lines()
        if lines is None:
            break
        for j in lines:
            if j.get("op") == "queueState" and asked:
                slowest_queue = max(slowest_queue, reader.read_at - asked.pop(0))
                # A queue with nothing left after the start: the job ended unseen, or never ran.
                q = j.get("ok") or {}
                if result is None and start_replied and q.get("running", 1) == 0 and q.get("queued", 1) == 0:
                    result = {"state": "idle", "message": "no job left (%d done, %d cancelled)" %
                              (q.get("done", 0), q.get("cancelled", 0))}
                    ended_at = time.monotonic()
            elif result is not None:
                continue
            elif j.get("op") == "start":
                start_replied = True
                q = j.get("ok") or {}
                if "error" in j or (q.get("running", 0) == 0 and q.get("queued", 0) == 0):
                    # Nothing to run (the stop came during the itemsAdd, or it added nothing).
                    result = {"state": "nothing started", "message": json.dumps(j.get("ok", j.get("error")))[:80]}
                    ended_at = time.monotonic()
            elif adds_root and j.get("op") == "itemsAdd":
                result = {"state": "added", "message": "%d items" % len(j.get("ok") or [])}
                if "error" in j:
                    result = {"state": "failed", "error": j["error"]}
                ended_at = time.monotonic()
            elif adds_root and j.get("event") == "scan-progress" and "note" in j.get("payload", {}):
                note = j["payload"]
            elif j.get("event") == "job-done":
                result = j.get("payload")
                ended_at = time.monotonic()
        if result is not None:
            # The answers asked for before the end still count, those behind a long last reply too.
            drain_until = drain_until or time.monotonic() + 10
            if not asked or time.monotonic() >= drain_until:
                break
    if adds_root and result is not None and note:
        result["message"] += ", %s (%d found)" % (note["note"], note["found"])
    timed_out = result is None and time.monotonic() >= deadline
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    if timed_out:
        subprocess.run(["pkill", "-KILL", "-P", str(proc.pid)])  # the harness under the launcher
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:  # an exit that hangs is reported, not waited for
        subprocess.run(["pkill", "-KILL", "-P", str(proc.pid)])
        proc.wait()
        result = dict(result or {}, exit="hung at exit")
    report = os.read(report_r, 100).decode().split()
    os.close(report_r)
    status, peak_kb = (int(report[0]), int(report[1])) if len(report) == 2 else (0, 0)
    elapsed = (ended_at or time.monotonic()) - started
    return {"seconds": elapsed, "peak_mb": max(peak_kb, peak_tree_kb) / 1024.0, "result": result,
            "timed_out": timed_out, "queue_s": slowest_queue,
            "stop_to_end": (ended_at - stopped_at) if (stopped_at and ended_at) else None,
            "status": status}


def describe(result):
    if not result:
        return "-"
    r = result
    state = r.get("state", "?")
    if "error" in r:
        return "%s %s: %s" % (state, r["error"].get("code"), r["error"].get("message"))
    bits = [state]
    for k in ("reason", "kept", "message"):
        if k in r:
            bits.append("%s=%s" % (k, r[k]))
    return " ".join(bits)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--scratch", default="/tmp/qm-bombs")
    ap.add_argument("--rows", default="")
    ap.add_argument("--timeout", type=float, default=90.0)
    ap.add_argument("--stop-after", type=float, default=2.0, help="0: no stop runs")
    ap.add_argument("--core", type=int, default=3)
    ap.add_argument("--as-limit", type=int, default=0, help="address-space cap of each child, GiB")
    ap.add_argument("--thin", action="store_true", help="the thin pictures and their square twins only")
    ap.add_argument("--stop-at", default="0.1,0.3,0.5,0.7,0.9",
                    help="with --thin: the shares of the whole run's time at which stops go out")
    args = ap.parse_args()
    os.makedirs(args.scratch, exist_ok=True)
    if args.thin:
        run_thin(args)
        return
    wanted = set(filter(None, args.rows.split(",")))
    print("%-26s %10s %8s %9s %8s %8s  %s" % ("row", "input", "time s", "peak MB", "queue s", "stop s", "result"))
    worst = {"seconds": 0.0, "peak_mb": 0.0, "queue_s": 0.0, "stop": 0.0}
    for name, ext, make, *recipe in make_rows(args.scratch) + png_optimiser_rows():
        if wanted and name not in wanted:
            continue
        if make is None:
            path = "/"
        else:
            path = os.path.join(args.scratch, name + "." + ext)
            if not os.path.exists(path):
                make(path + ".part")
                os.replace(path + ".part", path)
        r = run_row(args, path, 0.0, *recipe)
        stop = run_row(args, path, args.stop_after, *recipe) if args.stop_after else None
        size = os.path.getsize(path) if make else 0
        size_text = "-" if not make else "%.1f MB" % (size / 1e6) if size >= 100000 else "%d B" % size
        verdict = "TIMEOUT (killed)" if r["timed_out"] else describe(r["result"])
        if not r["result"] and not r["timed_out"]:
            verdict = "PROCESS DIED"
        if not r["result"] and os.WIFSIGNALED(r["status"]):
            verdict += " signal %d" % os.WTERMSIG(r["status"])
        stop_s = stop["stop_to_end"] if stop else None
        if stop and stop["stop_to_end"] is None:
            # Ended before the stop went out: its whole run is the bound.
            stop_s = 0.0 if stop["result"] else float("inf")
        queue_s = max(r["queue_s"], stop["queue_s"] if stop else 0.0)
        worst["seconds"] = max(worst["seconds"], float("inf") if r["timed_out"] else r["seconds"])
        worst["peak_mb"] = max(worst["peak_mb"], r["peak_mb"], stop["peak_mb"] if stop else 0.0)
        worst["queue_s"] = max(worst["queue_s"], queue_s)
        worst["stop"] = max(worst["stop"], stop_s or 0.0)
        stop_text = "%.2f" % stop_s if stop_s is not None else "-"
        if stop:  # how the run with the stop ended: "cancelled" when the stop reached its job
            verdict = "[stop run: %s] %s" % ((stop["result"] or {}).get("state", "timeout"), verdict)
        print("%-26s %10s %8.1f %9.0f %8.2f %8s  %s" % (name, size_text, r["seconds"], r["peak_mb"], queue_s,
                                                         stop_text, verdict[:150]))
        sys.stdout.flush()
    print()
    print("goal: every row ends within 60 s: worst %.1f s, ratio %.2f" % (worst["seconds"], worst["seconds"] / 60.0))
    print("goal: peak under 1.5 GB (harness and children): worst %.0f MB, ratio %.2f" %
          (worst["peak_mb"], worst["peak_mb"] / 1536.0))
    if args.stop_after:
        print("goal: stop to idle within 2 s: worst %.2f s, ratio %.2f" % (worst["stop"], worst["stop"] / 2.0))
    print("goal: queueState answered within 1 s: worst %.2f s, ratio %.2f" % (worst["queue_s"], worst["queue_s"]))


if __name__ == "__main__":
    main()
