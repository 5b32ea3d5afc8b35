#!/usr/bin/env python3
"""Peak memory of one job of each engine, on a few sizes, for the job queue's memory estimates.

  bench/job_memory_bench.py --harness build/rel/quillmark-harness [--scratch DIR] [--rows a,b]
                            [--timeout S] [--core N]

Each row's input is generated once in the scratch folder (default /tmp/qm-job-memory), then run
alone through the harness (a fresh process per row, every processor unless --core names one):
itemsAdd, recipeSet and start, until the job ends. The peak is that of the harness and its
children together (bombs_bench.py's sampling, at least wait4's ru_maxrss); the first row, a
16 × 16 PNG, is the harness's own base and is taken off the others. Printed per row: the engine,
the pixels of a picture or frame, the input's size, the peak, the peak over the base ("job MB"),
bytes per pixel over the base, and the result. The engines' `memory_estimate` tables quote these
figures. Inputs need ffmpeg, cwebp, qpdf and zip.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bombs_bench import coded_tile, describe, run_row, write_heif  # noqa: E402

MiB = 1 << 20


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


def docx_with_pngs(path, sides, scratch):
    """A word-processing document holding one screenshot-like PNG per side."""
    root = os.path.join(scratch, "docx")
    shutil.rmtree(root, ignore_errors=True)

    def put(name, text):
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)

    ct = "http://schemas.openxmlformats.org/package/2006/content-types"
    rels = "http://schemas.openxmlformats.org/package/2006/relationships"
    doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    put("[Content_Types].xml",
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="%s">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>'
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'wordprocessingml.document.main+xml"/></Types>' % ct)
    put("_rels/.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="%s">'
        '<Relationship Id="rId1" Type="%s/officeDocument" Target="word/document.xml"/></Relationships>' % (rels, doc))
    put("word/document.xml",
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document '
        'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Report'
        '</w:t></w:r></w:p></w:body></w:document>')
    links = "".join('<Relationship Id="rId%d" Type="%s/image" Target="media/image%d.png"/>' % (i + 5, doc, i + 1)
                    for i in range(len(sides)))
    put("word/_rels/document.xml.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="%s">%s</Relationships>' % (rels, links))
    os.makedirs(os.path.join(root, "word/media"), exist_ok=True)
    for i, (w, h) in enumerate(sides):
        still(os.path.join(root, "word/media/image%d.png" % (i + 1)), w, h, "smptehdbars", ("-vf", "hue=h=%d" % (i * 50)))
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["zip", "-q", "-X", "-r", os.path.abspath(path), "[Content_Types].xml", "_rels", "word"],
                   cwd=root, check=True)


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
    for w, h in ((1280, 720), (1920, 1080)):
        rows.append(("video-%dp-4s" % h, "mp4", "video", w * h, lambda p, w=w, h=h: clip(p, w, h, 4)))
    rows.append(("audio-wav-20s", "wav", "audio", None,
                 lambda p: ffmpeg("-f", "lavfi", "-i", "sine=frequency=330:duration=20", "-ac", "2", p)))
    rows.append(("pdf-1-page-2000x1500", "pdf", "pdf", None, lambda p: pdf_with_jpegs(p, [(2000, 1500)], scratch)))
    rows.append(("pdf-4-pages-4032x3024", "pdf", "pdf", None,
                 lambda p: pdf_with_jpegs(p, [(4032, 3024)] * 4, scratch)))
    rows.append(("docx-1-png-2880x1800", "docx", "office", None,
                 lambda p: docx_with_pngs(p, [(2880, 1800)], scratch)))
    rows.append(("docx-4-png-2880x1800", "docx", "office", None,
                 lambda p: docx_with_pngs(p, [(2880, 1800)] * 4, scratch)))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--scratch", default="/tmp/qm-job-memory")
    ap.add_argument("--rows", default="")
    ap.add_argument("--timeout", type=float, default=1800.0)
    ap.add_argument("--core", type=int, default=-1, help="one processor for the harness; -1: all")
    args = ap.parse_args()
    args.as_limit = 0
    # The application maps every block of 1 MiB or more on its own (mallopt in app/app.cc); the
    # harness does the same through glibc's tunable, so that its peaks are the application's.
    os.environ["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=1048576"
    os.makedirs(args.scratch, exist_ok=True)
    wanted = set(filter(None, args.rows.split(",")))
    print("%-24s %-7s %10s %10s %8s %8s %6s  %s" %
          ("row", "engine", "pixels", "input", "peak MB", "job MB", "B/px", "result"))
    base = None
    for name, ext, engine, pixels, make in make_rows(args.scratch):
        if wanted and name not in wanted and base is not None:
            continue
        path = os.path.join(args.scratch, "%s.%s" % (name, ext))
        if not os.path.exists(path):
            make(path)
        r = run_row(args, path, 0)
        if base is None:
            base = r["peak_mb"]
        job = max(r["peak_mb"] - base, 0.0)
        per_pixel = "%.1f" % (job * MiB / pixels) if pixels and pixels > 256 else "-"
        size = os.path.getsize(path)
        print("%-24s %-7s %10s %9.1fM %8.0f %8.0f %6s  %s" %
              (name, engine, pixels or "-", size / 1e6, r["peak_mb"], job, per_pixel,
               "TIMEOUT" if r["timed_out"] else describe(r["result"])[:90]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
