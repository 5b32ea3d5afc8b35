#!/usr/bin/env python3
"""Peak memory of one job of each engine, on a few sizes, for the job queue's memory estimates.

  bench/job_memory_bench.py --harness build/rel/quillmark-harness [--scratch DIR] [--rows a,b]
                            [--timeout S] [--core N]

Each row's input is generated once in the scratch folder (default /tmp/qm-job-memory), then run
alone through the harness (a fresh process per row, every processor unless --core names one):
itemsAdd, recipeSet (the output folder, and for the formats the application only reads a JPEG
target, as a user converting them picks) and start, until the job ends. The peak is that of the harness and its
children together (bombs_bench.py's sampling, at least wait4's ru_maxrss, and this bench's own
sampling every 20 ms); the first row, a 16 × 16 PNG, is the harness's own base and is taken off
the others. The child processes a job runs (ffmpeg, gifsicle, pngquant) are also sampled on
their own: "child MB" is the most they held at once, part of the job's peak. Printed per row:
the engine, the pixels of a picture or frame, the input's size, the peak, the peak over the base
("job MB"), the children's peak, bytes per pixel over the base, the job's time and the result.
The engines' `memory_estimate` tables quote these figures. Inputs need ffmpeg (with libjxl), cwebp, avifenc, qpdf and zip; the
camera raw (a Bayer DNG), the Photoshop file and the drawings are written here.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bombs_bench import coded_tile, describe, process_table, run_row, write_heif  # noqa: E402

MiB = 1 << 20


class TreeSampler(threading.Thread):
    """Samples, every 20 ms, the harness this bench started (through run_row's launcher) and the
    processes below it: the peak of the whole tree and of the harness's children alone, KiB."""

    def __init__(self):
        super().__init__(daemon=True)
        self.done = threading.Event()
        self.tree_kb = self.children_kb = 0

    def sample(self):
        parents, rss, names = process_table()
        below = {}
        for pid, parent in parents.items():
            below.setdefault(parent, []).append(pid)

        def total(root):
            kb, todo = 0, list(below.get(root, []))
            while todo:
                pid = todo.pop()
                kb += rss.get(pid, 0)
                todo += below.get(pid, [])
            return kb

        # Only this bench's own harness: other programs may run one at the same time.
        todo = list(below.get(os.getpid(), []))
        while todo:
            pid = todo.pop()
            if names.get(pid, "").startswith("quillmark-harn"):
                children = total(pid)
                self.children_kb = max(self.children_kb, children)
                self.tree_kb = max(self.tree_kb, rss.get(pid, 0) + children)
            else:
                todo += below.get(pid, [])

    def run(self):
        while not self.done.wait(0.02):
            self.sample()

    def stop(self):
        self.done.set()
        self.join()


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def still(path, w, h, source="testsrc2", extra=()):
    ffmpeg("-f", "lavfi", "-i", "%s=size=%dx%d:rate=1" % (source, w, h), "-frames:v", "1", *extra, path)


def photo(path, w, h):
    """Camera-like: a blurred, noisy picture (flat test patterns compress unlike photos)."""
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=%dx%d,gblur=sigma=2,noise=alls=8:allf=t" % (w, h),
           "-frames:v", "1", "-q:v", "2", path)


def webp(path, w, h, scratch):
    png = os.path.join(scratch, "webp-source.png")
    photo(png, w, h)
    subprocess.run(["cwebp", "-quiet", "-q", "92", png, "-o", path], check=True)


def heic(path, side, scratch):
    tile = 512
    config, sample = coded_tile(scratch, "hvc1", tile)
    n = (side + tile - 1) // tile
    write_heif(path, b"hvc1", config, sample, tile, grid=(n, n, side, side))


def clip(path, w, h, seconds):
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=30" % (w, h), "-f", "lavfi", "-i", "sine=frequency=440",
           "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-shortest", path)


def pdf_with_jpegs(path, sides, scratch):
    """One page per JPEG photo of the given sides, written out by qpdf."""
    objs, kids = [], []
    objs.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objs.append(None)  # the page tree, once the kids are known
    for i, (w, h) in enumerate(sides):
        jpg = os.path.join(scratch, "pdf-page-%d.jpg" % i)
        photo(jpg, w, h)
        data = open(jpg, "rb").read()
        page, image, content = len(objs) + 1, len(objs) + 2, len(objs) + 3
        kids.append(page)
        draw = b"q 576 0 0 432 18 300 cm /Im0 Do Q"
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 %d 0 R"
                    b" >> >> /Contents %d 0 R >>" % (image, content))
        objs.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                    b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % (w, h, len(data)) +
                    data + b"\nendstream")
        objs.append(b"<< /Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream")
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % len(kids)
    raw = os.path.join(scratch, "raw.pdf")
    with open(raw, "wb") as f:
        f.write(b"%PDF-1.4\n")
        for i, body in enumerate(objs, 1):
            f.write(b"%d 0 obj " % i + body + b" endobj\n")
        f.write(b"trailer << /Root 1 0 R >>\n%%EOF\n")
    rc = subprocess.run(["qpdf", raw, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if rc not in (0, 3):  # 3: written, with warnings about the mended cross-reference table
        raise RuntimeError("qpdf failed on %s" % raw)


def media_picture(path, kind, w, h, i):
    """A screenshot-like PNG or a camera-like JPEG."""
    if kind == "png":
        still(path, w, h, "smptehdbars", ("-vf", "hue=h=%d" % (i * 50)))
    else:
        photo(path, w, h)


def zip_folder(path, root, first=None):
    """The folder's files as a ZIP; `first` stored uncompressed at the head (EPUB's mimetype)."""
    if os.path.exists(path):
        os.remove(path)
    names = sorted(os.listdir(root))
    if first:
        subprocess.run(["zip", "-q", "-X", "-0", os.path.abspath(path), first], cwd=root, check=True)
        names.remove(first)
    subprocess.run(["zip", "-q", "-X", "-r", os.path.abspath(path), *names], cwd=root, check=True)


def put(root, name, text):
    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
    with open(os.path.join(root, name), "w") as f:
        f.write(text)


# The main part of each Office Open XML package: (folder, part, content type, body).
OOXML = {
    "docx": ("word", "document.xml", "wordprocessingml.document.main+xml",
             '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
             '<w:p><w:r><w:t>Report</w:t></w:r></w:p></w:body></w:document>'),
    "xlsx": ("xl", "workbook.xml", "spreadsheetml.sheet.main+xml",
             '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheets/></workbook>'),
    "pptx": ("ppt", "presentation.xml", "presentationml.presentation.main+xml",
             '<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"/>'),
}


def ooxml_with_media(path, ext, media, scratch):
    """An Office Open XML package (docx, xlsx, pptx) holding one picture per (kind, w, h)."""
    folder, part, main_type, body = OOXML[ext]
    root = os.path.join(scratch, ext)
    shutil.rmtree(root, ignore_errors=True)
    ct = "http://schemas.openxmlformats.org/package/2006/content-types"
    rels = "http://schemas.openxmlformats.org/package/2006/relationships"
    doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    put(root, "[Content_Types].xml",
        head + '<Types xmlns="%s">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>'
        '<Default Extension="jpg" ContentType="image/jpeg"/><Override PartName="/%s/%s" '
        'ContentType="application/vnd.openxmlformats-officedocument.%s"/></Types>' % (ct, folder, part, main_type))
    put(root, "_rels/.rels", head + '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
        'Target="%s/%s"/></Relationships>' % (rels, doc, folder, part))
    put(root, "%s/%s" % (folder, part), head + body)
    links = "".join('<Relationship Id="rId%d" Type="%s/image" Target="media/image%d.%s"/>' % (i + 5, doc, i + 1, kind)
                    for i, (kind, _, _) in enumerate(media))
    put(root, "%s/_rels/%s.rels" % (folder, part), head + '<Relationships xmlns="%s">%s</Relationships>' % (rels, links))
    os.makedirs(os.path.join(root, folder, "media"), exist_ok=True)
    for i, (kind, w, h) in enumerate(media):
        media_picture(os.path.join(root, folder, "media", "image%d.%s" % (i + 1, kind)), kind, w, h, i)
    zip_folder(path, root)


def epub_with_media(path, media, scratch):
    """An EPUB whose package lists one picture per (kind, w, h)."""
    root = os.path.join(scratch, "epub")
    shutil.rmtree(root, ignore_errors=True)
    put(root, "mimetype", "application/epub+zip")
    put(root, "META-INF/container.xml",
        '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
        '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
        '</rootfiles></container>')
    types = {"png": "image/png", "jpg": "image/jpeg"}
    items = "".join('<item id="p%d" href="images/p%d.%s" media-type="%s"/>' % (i, i, kind, types[kind])
                    for i, (kind, _, _) in enumerate(media))
    put(root, "OEBPS/content.opf",
        '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">'
        '<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">book</dc:identifier>'
        '<dc:title>Book</dc:title><dc:language>en</dc:language></metadata><manifest>'
        '<item id="c" href="chapter.xhtml" media-type="application/xhtml+xml"/>%s</manifest>'
        '<spine><itemref idref="c"/></spine></package>' % items)
    put(root, "OEBPS/chapter.xhtml",
        '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>One</title></head>'
        '<body><p>Chapter</p></body></html>')
    os.makedirs(os.path.join(root, "OEBPS/images"), exist_ok=True)
    for i, (kind, w, h) in enumerate(media):
        media_picture(os.path.join(root, "OEBPS/images/p%d.%s" % (i, kind)), kind, w, h, i)
    zip_folder(path, root, first="mimetype")


def avif(path, w, h, scratch):
    png = os.path.join(scratch, "avif-source.png")
    photo(png, w, h)
    subprocess.run(["avifenc", "-s", "8", "--min", "20", "--max", "30", png, path],
                   stdout=subprocess.DEVNULL, check=True)


def jxl(path, w, h):
    photo_args = "testsrc2=s=%dx%d,gblur=sigma=2,noise=alls=8:allf=t" % (w, h)
    ffmpeg("-f", "lavfi", "-i", photo_args, "-frames:v", "1", "-c:v", "libjxl", "-distance", "1",
           "-f", "image2", path)


def raw_frame(w, h, pix_fmt):
    """One camera-like frame from ffmpeg as raw bytes in `pix_fmt`."""
    return subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc2=s=%dx%d,gblur=sigma=2,noise=alls=8:allf=t" % (w, h), "-frames:v", "1",
                           "-pix_fmt", pix_fmt, "-f", "rawvideo", "-"], check=True, stdout=subprocess.PIPE).stdout


def dng(path, w, h):
    """A camera raw as a sensor records it: one 16-bit sample per pixel behind an RGGB Bayer mosaic,
    uncompressed, in a little-endian DNG."""
    data = raw_frame(w, h, "gray16le")
    make, model = b"Quillmark\0", b"Bench\0"
    entries = [  # tag, type (1 byte, 2 ascii, 3 short, 4 long, 5 rational, 10 srational), values
        (254, 4, [0]), (256, 4, [w]), (257, 4, [h]), (258, 3, [16]), (259, 3, [1]), (262, 3, [32803]),
        (271, 2, make), (272, 2, model), (273, 4, [0]), (274, 3, [1]), (277, 3, [1]), (278, 4, [h]),
        (279, 4, [len(data)]), (284, 3, [1]), (33421, 3, [2, 2]), (33422, 1, [0, 1, 1, 2]),
        (50706, 1, [1, 4, 0, 0]), (50708, 2, b"Quillmark Bench\0"), (50717, 4, [65535]),
        (50721, 10, [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)]),
        (50728, 5, [(1, 1), (1, 1), (1, 1)]), (50778, 3, [21])]
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    extra, fields = b"", []
    for tag, typ, values in entries:
        if typ in (1, 2):
            blob = bytes(values)
        elif typ == 3:
            blob = b"".join(struct.pack("<H", v) for v in values)
        elif typ == 4:
            blob = b"".join(struct.pack("<I", v) for v in values)
        else:
            blob = b"".join(struct.pack("<ii" if typ == 10 else "<II", *v) for v in values)
        fields.append([tag, typ, len(values), blob])
    for f in fields:
        if len(f[3]) > 4:
            offset = extra_at + len(extra)
            extra += f[3] + (b"\0" if len(f[3]) & 1 else b"")
            f[3] = struct.pack("<I", offset)
    data_at = extra_at + len(extra)
    with open(path, "wb") as out:
        out.write(b"II*\0" + struct.pack("<I", ifd_at) + struct.pack("<H", len(fields)))
        for tag, typ, count, blob in fields:
            if tag == 273:
                blob = struct.pack("<I", data_at)
            out.write(struct.pack("<HHI", tag, typ, count) + blob.ljust(4, b"\0"))
        out.write(struct.pack("<I", 0) + extra + data)


def psd(path, w, h):
    """A flat 8-bit RGB Photoshop file: the merged picture's planes, uncompressed."""
    g, b, r = (raw_frame(w, h, "gbrp")[i * w * h:(i + 1) * w * h] for i in range(3))
    with open(path, "wb") as out:
        out.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, h, w, 8, 3) + struct.pack(">IIIH", 0, 0, 0, 0))
        out.write(r + g + b)


def drawing(path, w, h):
    """An illustration as an editor saves it (indented, commented, long decimals, metadata):
    gradients, a few hundred curves and shapes and a title, at w × h."""
    shapes = []
    for i in range(400):
        x, y = (i * 97) % w + 0.123456, (i * 61) % h + 0.654321
        shapes.append('    <path id="path%d" d="M %.6f %.6f c %.6f %.6f %.6f %.6f %.6f %.6f z" fill="url(#g%d)" '
                      'stroke="#%06x" stroke-width="3.000000" opacity="0.800000" />' %
                      (i, x, y, w / 9, -h / 7, -w / 11, h / 5, w / 13, h / 17, i % 3, (i * 2654435761) & 0xffffff))
        shapes.append('    <circle id="circle%d" cx="%.6f" cy="%.6f" r="%.6f" fill="#%06x" />' %
                      (i, (x * 3) % w, (y * 5) % h, 8 + i % 40 + 0.5, (i * 40503) & 0xffffff))
    stops = "\n".join('    <linearGradient id="g%d" x1="0" y1="0" x2="1" y2="1">\n      <stop offset="0" '
                      'stop-color="#%06x" />\n      <stop offset="1" stop-color="#%06x" />\n    </linearGradient>' %
                      (k, 0x3366cc << k & 0xffffff, 0xff9933 >> k) for k in range(3))
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n<!-- Created with a drawing editor -->\n'
                '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" version="1.1">\n'
                '  <metadata>\n    <description>Quarterly figures, drawn for the bench</description>\n'
                '  </metadata>\n  <defs>\n%s\n  </defs>\n  <rect width="100%%" height="100%%" fill="#fafafa" />\n'
                '  <g id="layer1">\n%s\n  </g>\n  <text x="40" y="%d" font-size="%d" font-family="sans-serif">'
                'Quarterly figures</text>\n</svg>\n' % (w, h, w, h, stops, "\n".join(shapes), h // 8, h // 12))


def animation(path, w, h, frames, codec=()):
    """`frames` frames of moving, camera-like video at 10 frames a second."""
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=10,noise=alls=4:allf=t" % (w, h), "-frames:v", str(frames),
           *codec, path)


def make_rows(scratch):
    """(name, extension, engine, pixels or None, writer)."""
    rows = [("base-png-16", "png", "image", 256, lambda p: still(p, 16, 16))]
    for w, h in ((1600, 1200), (4032, 3024), (6000, 4000)):
        rows.append(("jpeg-%dx%d" % (w, h), "jpg", "image", w * h, lambda p, w=w, h=h: photo(p, w, h)))
    for w, h in ((1280, 800), (2880, 1800)):
        rows.append(("png-screen-%dx%d" % (w, h), "png", "image", w * h,
                     lambda p, w=w, h=h: still(p, w, h, "smptehdbars")))
    rows.append(("png-photo-2000x1500", "png", "image", 3_000_000, lambda p: still(p, 2000, 1500)))
    for w, h in ((1600, 1200), (4032, 3024)):
        rows.append(("webp-%dx%d" % (w, h), "webp", "image", w * h, lambda p, w=w, h=h: webp(p, w, h, scratch)))
    for side in (2048, 4096):
        rows.append(("heic-%d" % side, "heic", "image", side * side, lambda p, s=side: heic(p, s, scratch)))
    rows.append(("tiff-2480x3508", "tiff", "image", 2480 * 3508,
                 lambda p: still(p, 2480, 3508, "testsrc", ("-c:v", "tiff"))))
    rows.append(("gif-480x270-30f", "gif", "image", 480 * 270,
                 lambda p: ffmpeg("-f", "lavfi", "-i", "testsrc=size=480x270:rate=10", "-t", "3", p)))
    for w, h in ((1280, 720), (1920, 1080), (3840, 2160)):
        rows.append(("video-%dp-4s" % h, "mp4", "video", w * h, lambda p, w=w, h=h: clip(p, w, h, 4)))
    rows.append(("audio-wav-20s", "wav", "audio", None,
                 lambda p: ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:duration=20", "-ac", "2", p)))
    rows.append(("pdf-1-page-2000x1500", "pdf", "pdf", None, lambda p: pdf_with_jpegs(p, [(2000, 1500)], scratch)))
    rows.append(("pdf-4-pages-4032x3024", "pdf", "pdf", None,
                 lambda p: pdf_with_jpegs(p, [(4032, 3024)] * 4, scratch)))
    office = [("docx-1-png-2880x1800", [("png", 2880, 1800)]), ("docx-4-png-2880x1800", [("png", 2880, 1800)] * 4),
              ("docx-1-jpg-4032x3024", [("jpg", 4032, 3024)]), ("docx-1-png-4032x3024", [("png", 4032, 3024)]),
              ("xlsx-1-png-1280x800", [("png", 1280, 800)]), ("xlsx-2-png-2880x1800", [("png", 2880, 1800)] * 2),
              ("pptx-1-jpg-1600x1200", [("jpg", 1600, 1200)]), ("pptx-3-jpg-4032x3024", [("jpg", 4032, 3024)] * 3),
              ("epub-1-jpg-1600x1200", [("jpg", 1600, 1200)]),
              ("epub-2-jpg-4032x3024-png", [("jpg", 4032, 3024), ("png", 1280, 800)])]
    for name, media in office:
        ext = name.split("-")[0]
        make = (lambda p, m=media: epub_with_media(p, m, scratch)) if ext == "epub" else (
            lambda p, e=ext, m=media: ooxml_with_media(p, e, m, scratch))
        rows.append((name, ext, "office", None, make))
    for w, h in ((1600, 1200), (4032, 3024)):
        rows.append(("avif-%dx%d" % (w, h), "avif", "image", w * h, lambda p, w=w, h=h: avif(p, w, h, scratch)))
        rows.append(("jxl-%dx%d" % (w, h), "jxl", "image", w * h, lambda p, w=w, h=h: jxl(p, w, h)))
        rows.append(("bmp-%dx%d" % (w, h), "bmp", "image", w * h,
                     lambda p, w=w, h=h: still(p, w, h, "testsrc2", ("-c:v", "bmp"))))
    rows.append(("bmp-to-png-1600x1200", "bmp", "image", 1600 * 1200,
                 lambda p: still(p, 1600, 1200, "testsrc2", ("-c:v", "bmp"))))
    for w, h in ((4000, 3000), (6000, 4000)):
        rows.append(("dng-%dx%d" % (w, h), "dng", "image", w * h, lambda p, w=w, h=h: dng(p, w, h)))
    for w, h in ((2000, 1500), (4032, 3024)):
        rows.append(("psd-%dx%d" % (w, h), "psd", "image", w * h, lambda p, w=w, h=h: psd(p, w, h)))
    for w, h in ((800, 600), (2000, 1500), (4000, 3000)):
        rows.append(("svg-%dx%d" % (w, h), "svg", "image", w * h, lambda p, w=w, h=h: drawing(p, w, h)))
    for w, h, n in ((640, 360, 60), (1280, 720, 100)):
        rows.append(("gif-%dx%d-%df" % (w, h, n), "gif", "image", w * h,
                     lambda p, w=w, h=h, n=n: animation(p, w, h, n)))
    for w, h, n in ((480, 270, 30), (1280, 720, 60)):
        rows.append(("webp-anim-%dx%d-%df" % (w, h, n), "webp", "image", w * h,
                     lambda p, w=w, h=h, n=n: animation(p, w, h, n, ("-c:v", "libwebp_anim", "-loop", "0"))))
        rows.append(("apng-%dx%d-%df" % (w, h, n), "png", "image", w * h,
                     lambda p, w=w, h=h, n=n: animation(p, w, h, n, ("-plays", "0", "-f", "apng"))))
    # Animations to WebP: every frame decoded, encoded and scored.
    rows.append(("gif-to-webp-640x360-60f", "gif", "image", 640 * 360, lambda p: animation(p, 640, 360, 60)))
    rows.append(("apng-to-webp-480x270-30f", "png", "image", 480 * 270,
                 lambda p: animation(p, 480, 270, 30, ("-plays", "0", "-f", "apng"))))
    return rows


# The formats the application only reads are converted, as a user does.
RECIPES = {"jxl": {"image": {"format": "jpeg"}}, "dng": {"image": {"format": "jpeg"}},
           "psd": {"image": {"format": "jpeg"}}}
ROW_RECIPES = {"bmp-to-png-1600x1200": {"image": {"format": "png"}},
               "gif-to-webp-640x360-60f": {"image": {"format": "webp"}},
               "apng-to-webp-480x270-30f": {"image": {"format": "webp"}}}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--scratch", default="/tmp/qm-job-memory")
    ap.add_argument("--rows", default="")
    ap.add_argument("--timeout", type=float, default=1800.0)
    ap.add_argument("--core", type=int, default=-1, help="one processor for the harness; -1: all")
    args = ap.parse_args()
    args.as_limit = 0
    os.makedirs(args.scratch, exist_ok=True)
    wanted = set(filter(None, args.rows.split(",")))
    print("%-26s %-7s %10s %10s %8s %8s %8s %6s %7s  %s" %
          ("row", "engine", "pixels", "input", "peak MB", "job MB", "child MB", "B/px", "time s", "result"))
    base = None
    for name, ext, engine, pixels, make in make_rows(args.scratch):
        if wanted and name not in wanted and base is not None:
            continue
        path = os.path.join(args.scratch, "%s.%s" % (name, ext))
        if not os.path.exists(path):
            make(path)
        sampler = TreeSampler()
        sampler.start()
        r = run_row(args, path, 0, ROW_RECIPES.get(name, RECIPES.get(ext)))
        sampler.stop()
        peak = max(r["peak_mb"], sampler.tree_kb / 1024.0)
        if base is None:
            base = peak
        job = max(peak - base, 0.0)
        per_pixel = "%.1f" % (job * MiB / pixels) if pixels and pixels > 256 else "-"
        size = os.path.getsize(path)
        print("%-26s %-7s %10s %9.1fM %8.0f %8.0f %8.0f %6s %7.1f  %s" %
              (name, engine, pixels or "-", size / 1e6, peak, job, sampler.children_kb / 1024.0, per_pixel,
               r["seconds"], "TIMEOUT" if r["timed_out"] else describe(r["result"])[:90]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
