#!/usr/bin/env python3
"""Formatted cards of camera folders, and what each tool brings back from them.

Writes camera photos (cjpeg, Exif with make, model, date and a thumbnail from exiftool; one in four
with a second, smaller image after the main one, named by an MPF index as cameras write it) into
DCIM/100CANON, 101CANON, ... with their dates: FAT32 and FAT16 through mtools on a mkfs.fat card,
exFAT through exfat-fuse on a loop device. Then each card is formatted the way cameras and
computers do it (mkfs.fat or mkfs.exfat again: the same geometry, another cluster size, the data
start moved by half an old cluster), the old folder entries still in the data area are counted
(they must have survived the format), and each tool runs on the formatted card:

  vellimar-cli --mode quick | deep | quick-then-deep
  tsk_recover -e                      (sleuthkit: every file, allocated or not)
  photorec, whole partition           (testdisk: JPEG only, no questions)
  photorec, "unformat"                (the same in expert mode, with the FAT unformat pass)

One row per card, format and tool: photos by content (sha256 of an original found anywhere in the
output), by name (a file under the original's name with its bytes), by name and folder (the same
in a folder of the original's name, or a photo log line naming it), files under an original's
name that are not that file's bytes, and wall time.

Called by bench/formatted.sh, which installs the tools and builds the companion.
"""
import argparse
import hashlib
import mmap
import os
import re
import shutil
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

MiB = 1 << 20
TIMEOUT = 1800  # seconds a tool may take on one card


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, args)), r.returncode, r.stdout[-2000:]))
    return r.stdout


# ---- The photos ------------------------------------------------------------------------------------

def mpf_segment(main_len, second_len, second_at):
    """APP2 "MPF" with an MP index of two images: the main one (offset 0) and one after it.
    Offsets count from the MP header's byte order mark, as the format says."""
    entries = struct.pack("<IIIHH", 0x20030000, main_len, 0, 0, 0) + \
        struct.pack("<IIIHH", 0x00010001, second_len, second_at, 0, 0)
    ifd_at = 8
    count = 3
    values_at = ifd_at + 2 + count * 12 + 4
    ifd = struct.pack("<H", count)
    ifd += struct.pack("<HHI4s", 0xB000, 7, 4, b"0100")
    ifd += struct.pack("<HHII", 0xB001, 4, 1, 2)
    ifd += struct.pack("<HHII", 0xB002, 7, len(entries), values_at)
    ifd += struct.pack("<I", 0)
    body = b"MPF\0" + b"II*\0" + struct.pack("<I", ifd_at) + ifd + entries
    return b"\xff\xe2" + struct.pack(">H", len(body) + 2) + body


def add_mpf_image(path, second):
    """The photo at `path` with `second` after its end-of-image marker, named by an MPF index
    placed after its Exif segment."""
    with open(path, "rb") as f:
        data = f.read()
    # After SOI and the APP1 (Exif) segment exiftool wrote first.
    at = 2
    if data[2:4] == b"\xff\xe1":
        at = 4 + struct.unpack(">H", data[4:6])[0]
    seg = mpf_segment(0, 0, 0)
    main_len = len(data) + len(seg)
    mp_header = at + 4 + 4  # marker, length, "MPF\0"
    seg = mpf_segment(main_len, len(second), main_len - mp_header)
    with open(path, "wb") as f:
        f.write(data[:at] + seg + data[at:] + second)


def make_photo(pool, k, seed):
    import random
    rng = random.Random(seed * 7919 + k)
    target = 0.25e6 * (12 ** rng.random())  # 0.25 to 3 MB, log-uniform
    quality = rng.choice([88, 90, 92, 95])
    bpp = {88: 0.45, 90: 0.5, 92: 0.6, 95: 0.8}[quality]
    w = max(320, int((target / bpp * 4 / 3) ** 0.5) // 16 * 16)
    h = max(240, w * 3 // 4 // 16 * 16)
    path = os.path.join(pool, "P%04d.JPG" % k)
    tmp = path + ".tmp"
    base = os.path.join(pool, "base%d.miff" % (k % 4))
    ppm = subprocess.run(["convert", base, "-roll", "+%d+%d" % (rng.randrange(800), rng.randrange(600)),
                          "-resize", "%dx%d!" % (w, h), "-seed", str(seed * 1000 + k),
                          "-attenuate", "%.2f" % (0.2 + 0.4 * rng.random()), "+noise", "Gaussian", "ppm:-"],
                         stdout=subprocess.PIPE, check=True).stdout
    with open(tmp, "wb") as f:
        subprocess.run(["cjpeg", "-quality", str(quality), "-sample", rng.choice(["2x1", "2x2"])], input=ppm,
                       stdout=f, check=True)
    small = lambda geometry, q: subprocess.run(  # noqa: E731
        ["cjpeg", "-quality", str(q)], check=True, stdout=subprocess.PIPE,
        input=subprocess.run(["convert", tmp, "-resize", geometry, "ppm:-"], stdout=subprocess.PIPE,
                             check=True).stdout).stdout
    thumb = path + ".thumb.jpg"
    with open(thumb, "wb") as f:
        f.write(small("160x120!", 80))
    run(["exiftool", "-q", "-overwrite_original", "-JFIF:all=", "-Make=Canon", "-Model=Canon EOS %dD" % (5 + k % 3),
         "-DateTimeOriginal=2026:05:%02d 10:%02d:%02d" % (1 + k // 20, k % 60, (k * 7) % 60),
         "-ThumbnailImage<=" + thumb, tmp])
    os.remove(thumb)
    if k % 4 == 1:
        add_mpf_image(tmp, small("25%", 85))
    os.replace(tmp, path)


def make_pool(pool, count, seed=5):
    os.makedirs(pool, exist_ok=True)
    for b in range(4):
        base = os.path.join(pool, "base%d.miff" % b)
        if not os.path.exists(base):
            run(["convert", "-size", "1200x900", "-seed", str(seed * 10 + b), "plasma:fractal", "-blur", "0x1", base])
    missing = [k for k in range(count) if not os.path.exists(os.path.join(pool, "P%04d.JPG" % k))]
    if missing:
        print("== making %d photos in %s" % (len(missing), pool), flush=True)
        with ThreadPoolExecutor(max_workers=3) as ex:
            list(ex.map(lambda k: make_photo(pool, k, seed), missing))
    photos = []
    per_folder = (count + 2) // 3
    for k in range(count):
        path = os.path.join(pool, "P%04d.JPG" % k)
        with open(path, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        taken = time.mktime((2026, 5, 1 + k // 20, 10, k % 60, (k * 7) % 60 // 2 * 2, 0, 0, -1))
        os.utime(path, (taken, taken))
        photos.append({"path": path, "folder": "%dCANON" % (100 + k // per_folder), "name": "IMG_%04d.JPG" % (k + 1),
                       "sha": sha})
    return photos


# ---- The cards -------------------------------------------------------------------------------------

MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def fat_card(image, photos, fat, size_mib, sectors_per_cluster):
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(size_mib * MiB)
    run(["mkfs.fat", "-F", str(fat), "-s", str(sectors_per_cluster), "-n", "EOS_DIGITAL", image])
    run(["mmd", "-i", image, "::DCIM"], env=MTOOLS)
    for folder in sorted({p["folder"] for p in photos}):
        run(["mmd", "-i", image, "::DCIM/" + folder], env=MTOOLS)
        for p in photos:
            if p["folder"] == folder:
                run(["mcopy", "-m", "-i", image, p["path"], "::DCIM/%s/%s" % (folder, p["name"])], env=MTOOLS)


def exfat_card(image, photos, size_mib, cluster_kib, mnt):
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(size_mib * MiB)
    run(["mkfs.exfat", "-c", "%dK" % cluster_kib, "-L", "EOS_DIGITAL", image])
    os.makedirs(mnt, exist_ok=True)
    loop = run(["losetup", "-f", "--show", image]).strip()
    try:
        run(["mount.exfat-fuse", loop, mnt])
        try:
            for p in photos:
                folder = os.path.join(mnt, "DCIM", p["folder"])
                os.makedirs(folder, exist_ok=True)
                shutil.copy2(p["path"], os.path.join(folder, p["name"]))
            os.sync()
        finally:
            run(["umount", mnt])
    finally:
        run(["losetup", "-d", loop])


def fat_data_start(image):
    with open(image, "rb") as f:
        b = f.read(512)
    reserved, nfats = struct.unpack_from("<H", b, 14)[0], b[16]
    fat16 = struct.unpack_from("<H", b, 22)[0]
    fat_sectors = fat16 or struct.unpack_from("<I", b, 36)[0]
    root = struct.unpack_from("<H", b, 17)[0] * 32 // 512
    return reserved + nfats * fat_sectors + root, b[13]


def fat_shifted(image, fat, sectors_per_cluster, shift):
    """mkfs.fat again, the data start moved by `shift` sectors modulo a cluster (-a: no alignment;
    the reserved sectors tried in turn until the data start lands there)."""
    old, spc = fat_data_start(image)
    for reserved in range(1 if fat != 32 else 32, 200):
        run(["mkfs.fat", "-F", str(fat), "-s", str(sectors_per_cluster), "-a", "-R", str(reserved), "-n",
             "EOS_DIGITAL", image])
        new, _ = fat_data_start(image)
        if (new - old) % spc == shift % spc:
            return "data start %+d sectors" % (new - old)
    raise RuntimeError("no reserved-sector count moved the data start by %d sectors" % shift)


def exfat_heap(image):
    with open(image, "rb") as f:
        b = f.read(512)
    return struct.unpack_from("<I", b, 88)[0] << b[108], 1 << (b[108] + b[109])


def exfat_shifted(image, cluster_kib):
    old, cb = exfat_heap(image)
    for align in ["16K", "48K", "80K", "112K", "144K"]:
        run(["mkfs.exfat", "-c", "%dK" % cluster_kib, "-b", align, "-L", "EOS_DIGITAL", image])
        new, _ = exfat_heap(image)
        if (new - old) % cb == cb // 2:
            return "heap %+d KiB" % ((new - old) // 1024)
    raise RuntimeError("no boundary alignment moved the cluster heap by half a cluster")


def old_entries(image, exfat):
    """The old folders' entries still in the data area: photo names, and folder clusters (FAT: a "."
    entry followed by ".."; exFAT: the name entries of the DCF folders)."""
    with open(image, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        try:
            if exfat:
                names = set(re.findall(rb"\xc1\x00((?:I\x00M\x00G\x00_\x00)(?:[0-9]\x00){4}\.\x00J\x00P\x00G\x00)", m))
                folders = set(re.findall(rb"\xc1\x00((?:[0-9]\x00){3}C\x00A\x00N\x00O\x00N\x00)", m))
            else:
                names = set(m[h.start():h.start() + 11] for h in re.finditer(rb"IMG_[0-9]{4}JPG[\x20\x21]", m)
                            if h.start() % 32 == 0)
                folders = [h.start() for h in re.finditer(rb"\.          \x10", m)
                           if h.start() % 512 == 0 and m[h.start() + 32:h.start() + 43] == b"..         "]
            return len(names), len(folders)
        finally:
            m.close()


# ---- The tools -------------------------------------------------------------------------------------

def tools(cli):
    unformat = "partition_none,options,expert,fileopt,everything,disable,jpg,enable,wholespace,search,status=unformat"
    return [
        ("vellimar quick", lambda img, out, log: [cli, "--quiet", "--mode", "quick", "--photo-log", log, img, out]),
        ("vellimar deep", lambda img, out, log: [cli, "--quiet", "--mode", "deep", "--photo-log", log, img, out]),
        ("vellimar quick-then-deep",
         lambda img, out, log: [cli, "--quiet", "--mode", "quick-then-deep", "--photo-log", log, img, out]),
        ("tsk_recover -e", lambda img, out, log: ["tsk_recover", "-e", img, out]),
        ("photorec whole", lambda img, out, log: [
            "photorec", "/log", "/d", out + "/recup", "/cmd", img,
            "partition_none,fileopt,everything,disable,jpg,enable,wholespace,search"]),
        ("photorec unformat", lambda img, out, log: ["photorec", "/log", "/d", out + "/recup", "/cmd", img, unformat]),
    ]


PHOTOREC_NAME = re.compile(r"^f\d+_(.+)$")


def own_name(filename):
    """The name a tool gave a file, without photorec's "f<sector>_" in front of a name it found."""
    m = PHOTOREC_NAME.match(filename)
    return (m.group(1) if m else filename).upper()


def score(out, log, photos):
    by_sha = {}
    for p in photos:
        by_sha.setdefault(p["sha"], p)
    by_name = {p["name"].upper(): p for p in photos}
    logged = {}
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            for line in f:
                fields = dict(t.split("=", 1) for t in line.split() if "=" in t)
                if fields.get("file") and fields.get("folder"):
                    logged[fields["file"].upper()] = fields["folder"].upper()
    content, named, foldered, wrong = set(), set(), set(), 0
    for dirpath, _, files in os.walk(out):
        for fn in files:
            path = os.path.join(dirpath, fn)
            with open(path, "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
            if sha in by_sha:
                content.add(sha)
            p = by_name.get(own_name(fn))
            if p is None:
                continue
            if p["sha"] != sha:
                wrong += 1
                continue
            named.add(p["name"])
            folder = logged.get(fn.upper(), os.path.basename(dirpath).upper())
            if folder.rstrip("/").split("/")[-1] == p["folder"].upper():
                foldered.add(p["name"])
    return len(content), len(named), len(foldered), wrong


PROMPTS = [(re.compile(rb"\(Y/N\)"), b"n"), (re.compile(rb"\[ ?Ok ?\]|[Bb]lock ?size|press Enter|Enter when done"), b"\r")]


AFTER_UNFORMAT = 30  # seconds photorec may go on after its unformat pass


def unformat_ended(cwd):
    """When photorec's log says its unformat pass ended (0 while it has not)."""
    try:
        with open(os.path.join(cwd, "photorec.log"), errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    at = text.find("STATUS_UNFORMAT")
    return at >= 0 and text.find("Elapsed time", at) >= 0


def run_in_pty(command, cwd, log, timeout, unformat=False):
    """photorec asks its questions on the terminal even with /cmd (a message box, the block size and
    offset in expert mode, whether to keep the unknown data): it runs on a terminal of its own, and a
    prompt on the screen, once the screen is still, gets its default answer (no to the last one).
    In unformat mode photorec 7.1 goes on after its unformat pass with a pass that computes for a
    long while without reading: it is stopped AFTER_UNFORMAT seconds after the unformat pass, and the
    time returned is when that pass ended (else None: the wall time is the run's)."""
    import pty
    import select
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvp(command[0], command)
    screen, seen, last, start, ended = b"", 0, time.time(), time.time(), None
    while True:
        if unformat and ended is None and unformat_ended(cwd):
            ended = time.time()
        if ended is not None and time.time() - ended > AFTER_UNFORMAT:
            os.kill(pid, 9)
            screen += b"\n(stopped %d s after the unformat pass)\n" % AFTER_UNFORMAT
            break
        ready, _, _ = select.select([fd], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
            last = time.time()
        elif time.time() - last > 1.0:
            fresh = screen[seen:]
            for pattern, answer in PROMPTS:
                if pattern.search(fresh):
                    os.write(fd, answer)
                    seen = len(screen)
                    break
        if time.time() - start > timeout:
            os.kill(pid, 9)
            screen += b"\n(stopped after %d s)\n" % timeout
            break
    os.waitpid(pid, 0)
    with open(log, "wb") as f:
        f.write(screen)
    return None if ended is None else ended - start


def run_tools(cli, image, work, photos, only):
    rows = []
    for name, command in tools(cli):
        if only and not any(o in name for o in only):
            continue
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        log = os.path.join(work, "photo.log")
        if os.path.exists(log):
            os.remove(log)
        with open(image, "rb") as f:  # from the page cache, as every tool reads it
            while f.read(16 * MiB):
                pass
        a = time.time()
        args = command(image, os.path.join(out, "files"), log)
        tool_log = os.path.join(work, name.replace(" ", "_") + ".log")
        until = None
        if args[0] == "photorec":
            os.makedirs(os.path.join(out, "files"))
            until = run_in_pty(args, out, tool_log, TIMEOUT, unformat="unformat" in name)
        else:
            with open(tool_log, "w") as f:
                try:
                    subprocess.run(args, cwd=out, stdout=f, stderr=subprocess.STDOUT, timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    f.write("(stopped after %d s)\n" % TIMEOUT)
        wall = time.time() - a if until is None else until
        c, n, nf, w = score(os.path.join(out, "files"), log, photos)
        rows.append((name, c, n, nf, w, wall))
    return rows


# ---- The run ---------------------------------------------------------------------------------------

def formats(fs):
    """The formats tried on a card of `fs`: (label, function(image) -> note)."""
    if fs == "fat32":
        return [("same geometry", lambda img: run(["mkfs.fat", "-F", "32", "-s", "8", "-n", "EOS_DIGITAL", img]) and ""),
                ("8 KiB clusters", lambda img: run(["mkfs.fat", "-F", "32", "-s", "16", "-n", "EOS_DIGITAL", img])
                 and ""),
                ("moved by half a cluster", lambda img: fat_shifted(img, 32, 8, 4))]
    if fs == "fat16":
        return [("same geometry", lambda img: run(["mkfs.fat", "-F", "16", "-s", "16", "-n", "EOS_DIGITAL", img])
                 and ""),
                ("moved by half a cluster", lambda img: fat_shifted(img, 16, 16, 8))]
    return [("same geometry", lambda img: run(["mkfs.exfat", "-c", "32K", "-L", "EOS_DIGITAL", img]) and ""),
            ("128 KiB clusters", lambda img: run(["mkfs.exfat", "-c", "128K", "-L", "EOS_DIGITAL", img]) and ""),
            ("moved by half a cluster", lambda img: exfat_shifted(img, 32))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--fs", default="fat32,exfat,fat16")
    ap.add_argument("--tools", default="", help="only the tools whose names hold one of these (comma separated)")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = os.path.abspath(a.work)
    photos = make_pool(os.path.join(work, "pool"), a.count)
    only = [t for t in a.tools.split(",") if t]
    table = []
    for fs in a.fs.split(","):
        base = os.path.join(work, "%s-base.img" % fs)
        print("== %s: %d photos in %s" % (fs, len(photos), ", ".join(sorted({p["folder"] for p in photos}))),
              flush=True)
        if fs == "fat32":
            fat_card(base, photos, 32, 600, 8)
        elif fs == "fat16":
            fat_card(base, photos, 16, 400, 16)
        else:
            exfat_card(base, photos, 600, 32, os.path.join(work, "mnt"))
        before = old_entries(base, fs == "exfat")
        for label, fmt in formats(fs):
            image = os.path.join(work, "card.img")
            run(["cp", "--sparse=always", base, image])
            note = fmt(image) or ""
            after = old_entries(image, fs == "exfat")
            survived = "old entries %d/%d, folders %d/%d" % (after[0], before[0], after[1], before[1])
            print("-- %s, %s%s: %s" % (fs, label, " (" + note + ")" if note else "", survived), flush=True)
            for row in run_tools(a.cli, image, work, photos, only):
                table.append((fs, label) + row)
                print("   %-26s content %3d  name %3d  name+folder %3d  wrong %3d  %6.1f s" % row,
                      flush=True)
            os.remove(image)
        if not a.keep:
            os.remove(base)
    total = len(photos)
    print()
    print("%d photos (sha256 of the originals); wrong: files under an original's name that are not its bytes" % total)
    print()
    print("| card | format | tool | by content | by name | by name and folder | wrong | time |")
    print("|---|---|---|---|---|---|---|---|")
    for fs, label, name, c, n, nf, w, wall in table:
        print("| %s | %s | %s | %d | %d | %d | %d | %.1f s |" % (fs, label, name, c, n, nf, w, wall))
    # The same, a row per card and format: content / name / name and folder / wrong, time.
    names = list(dict.fromkeys(row[2] for row in table))
    print()
    print("| card, format | " + " | ".join(names) + " |")
    print("|---|" + "---|" * len(names))
    for key in dict.fromkeys((row[0], row[1]) for row in table):
        cells = {row[2]: "%d / %d / %d / %d, %.1f s" % row[3:] for row in table if (row[0], row[1]) == key}
        print("| %s, %s | " % key + " | ".join(cells.get(n, "-") for n in names) + " |")
    if not a.keep:
        shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
