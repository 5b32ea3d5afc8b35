#!/usr/bin/env python3
"""Random kills during jobs that run pngquant, ffmpeg and the office engine, then the next start.

  bench/kill_bench.py --harness build/rel/quillmark-harness [--rounds 50] [--scratch DIR]
                      [--seed N] [--core N]

Each round copies one input into a fresh folder of its own (the user's folder), starts the
harness (in a process group of its own, pinned to --core) with a data folder kept for the round,
adds the file, sets the recipe (smart; output replacing the original or beside it, in turn) and
starts the job. Once the job's tool is running (pngquant or ffmpeg among the harness's children;
for the office file, the job's first progress) it waits a random share of the job's measured
length, then kills the harness and every process below it with SIGKILL. The harness starts again
on the same data folder, runs the housekeeping the application sends at its start, and quits.
The user's folder must then hold the original (or, replacing, a finished output in its place)
and, beside, at most the finished output: any other name is a stray.
Printed: each round's kind, delay, what ran when it was killed and the folder's names; then the
count of strays over all rounds (the goal: none). Inputs need Python's standard library and
ffmpeg.
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import zipfile

from harness_lines import LineReader


def write_png_photo(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1600x1200,noise=alls=12:allf=t", "-frames:v", "1", "-pix_fmt", "rgb24",
                    path], check=True)


def write_clip(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=6",
                    "-f", "lavfi", "-i", "sine=f=440:d=6", "-c:v", "libx264", "-b:v", "12M",
                    "-c:a", "aac", "-b:a", "256k", "-shortest", path], check=True)


def write_docx(path, scratch):
    """A Word document holding a few large pictures."""
    media = []
    for i in range(2):
        pic = os.path.join(scratch, "docx-pic-%d.png" % i)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=1200x800,noise=alls=%d:allf=t" % (6 + i), "-frames:v", "1",
                        "-pix_fmt", "rgb24", pic], check=True)
        media.append(pic)
    rels = "".join('<Relationship Id="rId%d" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/image" Target="media/image%d.png"/>' % (i + 1, i + 1) for i in range(len(media)))
    body = "".join(
        '<w:p><w:r><w:drawing><wp:inline><wp:extent cx="5486400" cy="3657600"/><wp:docPr id="%d" name="p%d"/>'
        '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>'
        '<pic:nvPicPr><pic:cNvPr id="%d" name="p%d"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>'
        '<a:blip r:embed="rId%d"/></pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic>'
        '</wp:inline></w:drawing></w:r></w:p>' % (i + 1, i + 1, i + 1, i + 1, i + 1) for i in range(len(media)))
    document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
                'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
                'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
                'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
                'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>'
                '<w:p><w:r><w:t>Pictures</w:t></w:r></w:p>' + body + '</w:body></w:document>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Default Extension="png" ContentType="image/png"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml", document)
        z.writestr("word/_rels/document.xml.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
                   rels + '</Relationships>')
        for i, pic in enumerate(media):
            z.write(pic, "word/media/image%d.png" % (i + 1))


def descendants(root):
    """Every process below `root` (pid, name), from /proc."""
    parents, names = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            parents[int(name)] = int(stat[stat.rindex(")") + 2:].split()[1])
            names[int(name)] = stat[stat.find("(") + 1:stat.rfind(")")]
        except (OSError, ValueError, IndexError):
            continue
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        kids = [p for p, parent in parents.items() if parent == pid]
        out += [(p, names.get(p, "?")) for p in kids]
        todo += kids
    return out


class Harness:
    def __init__(self, args, data):
        pin = ["taskset", "-c", str(args.core)] if args.core >= 0 else []
        self.proc = subprocess.Popen(pin + [args.harness, "--data", data], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.reader = LineReader(self.proc.stdout)

    def send(self, op, a=None):
        self.proc.stdin.write((json.dumps({"op": op, "args": a or {}}) + "\n").encode())
        self.proc.stdin.flush()

    def lines(self, wait):
        return self.reader.read(wait)

    def kill(self):
        """SIGKILL to the harness and everything below it: what ran at that moment."""
        below = descendants(self.proc.pid)
        for pid, _ in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        return sorted({n for _, n in below})


def start_job(h, path, mode):
    h.send("itemsAdd", {"paths": [path]})
    h.send("recipeSet", {"output": {"mode": mode}})
    h.send("start")


def run_whole(args, kind, src, scratch):
    """The job's length alone, seconds (the kill delays are shares of it)."""
    user = os.path.join(scratch, "measure-" + kind)
    shutil.rmtree(user, ignore_errors=True)
    os.makedirs(user)
    path = os.path.join(user, os.path.basename(src))
    shutil.copy(src, path)
    h = Harness(args, os.path.join(user, ".data"))
    started = time.monotonic()
    start_job(h, path, "beside")
    while time.monotonic() - started < 90:
        got = h.lines(0.1)
        if got is None or any(j.get("event") == "job-done" for j in got):
            break
    took = time.monotonic() - started
    h.kill()
    return took


def next_start(args, data):
    """The harness again on the same data folder, with the start-up housekeeping the application
    sends, until it has answered it."""
    h = Harness(args, data)
    h.send("housekeeping")
    until = time.monotonic() + 60
    while time.monotonic() < until:
        got = h.lines(0.1)
        if got is None or any(j.get("op") == "housekeeping" for j in got):
            break
    h.proc.stdin.close()
    try:
        h.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        h.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--harness", required=True)
    ap.add_argument("--scratch", default="/tmp/qm-kills")
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--core", type=int, default=3)
    args = ap.parse_args()
    args.harness = os.path.abspath(args.harness)
    os.makedirs(args.scratch, exist_ok=True)
    inputs = {"pngquant": ("photo.png", write_png_photo), "ffmpeg": ("clip.mp4", write_clip),
              "office": ("pictures.docx", lambda p: write_docx(p, args.scratch))}
    sources = {}
    for kind, (name, make) in inputs.items():
        path = os.path.join(args.scratch, name)
        if not os.path.exists(path):
            make(path + ".part." + name.rsplit(".", 1)[1])
            os.replace(path + ".part." + name.rsplit(".", 1)[1], path)
        sources[kind] = path
    lengths = {kind: run_whole(args, kind, src, args.scratch) for kind, src in sources.items()}
    print("job lengths alone: " + ", ".join("%s %.1f s" % kv for kv in lengths.items()))
    rng = random.Random(args.seed)
    strays = 0
    kinds = list(sources)
    for r in range(args.rounds):
        kind = kinds[r % len(kinds)]
        mode = "replace" if (r // len(kinds)) % 2 else "beside"
        user = os.path.join(args.scratch, "round-%02d" % r)
        shutil.rmtree(user, ignore_errors=True)
        os.makedirs(user)
        data = os.path.join(args.scratch, "data-%02d" % r)
        shutil.rmtree(data, ignore_errors=True)
        src = sources[kind]
        path = os.path.join(user, os.path.basename(src))
        shutil.copy(src, path)
        h = Harness(args, data)
        start_job(h, path, mode)
        # Wait for the tool (or the office job's first progress), then a random share of the job.
        started = time.monotonic()
        tool_seen = kind == "office"
        while time.monotonic() - started < 60:
            got = h.lines(0.02)
            if got is None:
                break
            if kind == "office" and any(j.get("event") in ("job-progress", "job-started") for j in got or []):
                break
            if kind != "office" and any(n == kind for _, n in descendants(h.proc.pid)):
                tool_seen = True
                break
        delay = rng.uniform(0.0, max(0.2, lengths[kind] * 0.8))
        end = time.monotonic() + delay
        while time.monotonic() < end:
            if h.lines(0.02) is None:
                break
        running = h.kill()
        next_start(args, data)
        stem, ext = os.path.splitext(os.path.basename(src))
        allowed = {os.path.basename(src)}
        if mode == "beside":
            allowed.add(stem + "-quill" + ext)
        names = sorted(os.listdir(user))
        stray = [n for n in names if n not in allowed]
        missing = os.path.basename(src) not in names or os.path.getsize(path) == 0
        strays += len(stray) + (1 if missing else 0)
        print("round %2d %-8s %-7s tool %s, killed after %.2f s with %s: %s%s%s" % (
            r, kind, mode, "seen" if tool_seen else "not seen", delay, ",".join(running) or "-",
            " ".join(names), ("  STRAY: " + " ".join(stray)) if stray else "",
            "  ORIGINAL MISSING" if missing else ""))
        sys.stdout.flush()
    print()
    print("goal: no stray file in the user's folder after %d random kills and the next start: %d found" %
          (args.rounds, strays))


if __name__ == "__main__":
    main()
