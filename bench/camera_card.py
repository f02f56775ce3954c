#!/usr/bin/env python3
"""Cards filled the way a camera fills them, and the photos in pieces on them.

Writes real JPEG photos (cjpeg, with Exif and a thumbnail from exiftool for two in three) onto
FAT32 images through mtools and onto exFAT images through exfat-fuse on a loop device: photos in
sequence, random ones deleted, new ones written into the first free clusters (so that they fill
the holes and split), repeated; a few live clips among them; a second folder whose photos and
folder are deleted, so that its cluster is reused and their entries are gone. The layout of every
file comes from the writers' own records (mshowfat on FAT32, the exFAT directory and FAT read
from the image here), so the bench knows which deleted photos are still whole on the card and
in pieces. Then it runs the companion's quick and deep scans with --photo-log and prints, per
such photo, whether each scan brought it back byte-identical (sha256) and, if not, the reason the
engine logged. Every file a scan restored is checked against the photos written on the card.

Called by bench/camera.sh, which builds the companion; see bench/README.md.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

MiB = 1 << 20


def run(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(map(str, args)), r.returncode, r.stdout[-2000:]))
    return r.stdout


# ---- The photos ---------------------------------------------------------------------------------

def make_photo(pool, k, seed):
    """Photo k of the pool: fractal plasma scaled to the size wanted, grain, encoded by cjpeg."""
    rng = random.Random(seed * 7919 + k)
    target = 0.3e6 * (40 ** rng.random())  # 0.3 to 12 MB, log-uniform
    quality = rng.choice([88, 90, 92, 95])
    bpp = {88: 0.45, 90: 0.5, 92: 0.6, 95: 0.8}[quality]
    pixels = target / bpp
    w = max(320, int((pixels * 4 / 3) ** 0.5) // 16 * 16)
    h = max(240, w * 3 // 4 // 16 * 16)
    path = os.path.join(pool, "P%04d.JPG" % k)
    tmp = path + ".tmp"
    base = os.path.join(pool, "base%d.miff" % (k % 4))
    ppm = subprocess.run(["convert", base, "-roll", "+%d+%d" % (rng.randrange(800), rng.randrange(600)),
                          "-resize", "%dx%d!" % (w, h), "-modulate", "%d,%d,%d" % (rng.randrange(80, 120),
                          rng.randrange(60, 140), rng.randrange(60, 140)), "-seed", str(seed * 1000 + k),
                          "-attenuate", "%.2f" % (0.2 + 0.4 * rng.random()), "+noise", "Gaussian", "ppm:-"],
                         stdout=subprocess.PIPE, check=True).stdout
    cj = ["cjpeg", "-quality", str(quality), "-sample", rng.choice(["2x1", "2x2"])]
    if k % 3 == 1:
        cj += ["-restart", str(rng.choice([1, 2, 4]))]  # restart markers every 1, 2 or 4 rows of blocks
    if k % 4 == 3:
        cj += ["-optimize"]
    with open(tmp, "wb") as f:
        subprocess.run(cj, input=ppm, stdout=f, check=True)
    if k % 3 != 0:  # Exif with a thumbnail, as cameras write them (no JFIF segment)
        thumb = path + ".thumb.jpg"
        thumb_ppm = subprocess.run(["convert", tmp, "-thumbnail", "160x120!", "ppm:-"], stdout=subprocess.PIPE,
                                   check=True).stdout
        with open(thumb, "wb") as f:
            subprocess.run(["cjpeg", "-quality", "80"], input=thumb_ppm, stdout=f, check=True)
        run(["exiftool", "-q", "-overwrite_original", "-JFIF:all=", "-Make=Bench", "-Model=Camera %d" % (k % 5),
             "-DateTimeOriginal=2026:06:%02d 12:%02d:%02d" % (1 + k % 28, k % 60, (k * 7) % 60),
             "-ThumbnailImage<=" + thumb, tmp])
        os.remove(thumb)
    os.replace(tmp, path)


def make_pool(pool, count, seed):
    os.makedirs(pool, exist_ok=True)
    for b in range(4):
        base = os.path.join(pool, "base%d.miff" % b)
        if not os.path.exists(base):
            run(["convert", "-size", "1200x900", "-seed", str(seed * 10 + b), "plasma:fractal", "-blur", "0x1",
                 base])
    missing = [k for k in range(count) if not os.path.exists(os.path.join(pool, "P%04d.JPG" % k))]
    if missing:
        print("== making %d photos in %s" % (len(missing), pool), flush=True)
        with ThreadPoolExecutor(max_workers=2) as ex:
            list(ex.map(lambda k: make_photo(pool, k, seed), missing))
    photos = []
    for k in range(count):
        path = os.path.join(pool, "P%04d.JPG" % k)
        with open(path, "rb") as f:
            data = f.read()
        photos.append((path, len(data), hashlib.sha256(data).hexdigest()))
    return photos


# ---- The card's layout, from the writers' own records --------------------------------------------

def mshowfat_chains(image, paths):
    """Clusters of each card path, as mtools' mshowfat prints them ("::/A <2-5><9>")."""
    out = run(["mshowfat", "-i", image] + ["::" + p for p in paths], env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    chains = {}
    for line in out.splitlines():
        if "<" not in line:
            continue
        name = line.split(" <", 1)[0].strip()
        clusters = []
        for group in line[line.index("<"):].replace(">", "").split("<"):
            for rng in group.strip().split(","):
                if not rng:
                    continue
                a, _, b = rng.partition("-")
                clusters.extend(range(int(a), int(b or a) + 1))
        chains[name] = clusters
    return [chains.get("::" + p, chains.get(p, [])) for p in paths]


class ExFat:
    """Just enough of exFAT to list the files of the image with their clusters."""

    def __init__(self, image):
        with open(image, "rb") as f:
            self.raw = f.read()
        b = self.raw
        self.fat_at = struct.unpack_from("<I", b, 80)[0] << b[108]
        self.heap = struct.unpack_from("<I", b, 88)[0] << b[108]
        self.count = struct.unpack_from("<I", b, 92)[0]
        self.root = struct.unpack_from("<I", b, 96)[0]
        self.cb = 1 << (b[108] + b[109])

    def fat(self, c):
        return struct.unpack_from("<I", self.raw, self.fat_at + 4 * c)[0]

    def chain(self, first, size, contiguous):
        n = max(1, -(-size // self.cb))
        if contiguous:
            return list(range(first, first + n))
        out, c = [], first
        while 2 <= c <= self.count + 1 and len(out) < n:
            out.append(c)
            c = self.fat(c)
        return out

    def data(self, clusters):
        return b"".join(self.raw[self.heap + (c - 2) * self.cb:self.heap + (c - 1) * self.cb] for c in clusters)

    def walk(self, clusters=None, prefix="/"):
        """{path: (chain, size, is_dir)} of the live files and folders below the folder."""
        out = {}
        d = self.data(clusters or self.chain(self.root, self.cb * 64, False))
        i = 0
        while i + 32 <= len(d):
            t = d[i]
            if t == 0:
                break
            if t == 0x85:
                sec = d[i + 1]
                attr = struct.unpack_from("<H", d, i + 4)[0]
                s = d[i + 32:i + 64]
                flags, namelen = s[1], s[3]
                first, size = struct.unpack_from("<I", s, 20)[0], struct.unpack_from("<Q", s, 24)[0]
                name = ""
                for k in range(2, sec + 1):
                    e = d[i + 32 * k:i + 32 * k + 32]
                    name += e[2:32].decode("utf-16-le", "replace")
                name = name[:namelen]
                chain = self.chain(first, size, flags & 2) if first else []
                path = prefix + name
                out[path] = (chain, size, bool(attr & 0x10))
                if attr & 0x10 and chain:
                    out.update(self.walk(chain, path + "/"))
                i += 32 * (sec + 1)
                continue
            i += 32
        return out


# ---- Writing a card the way a camera does ----------------------------------------------------------

class FatCard:
    def __init__(self, image, cluster_kib, size_mib):
        self.image = image
        self.env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        if os.path.exists(image):
            os.remove(image)
        run(["mkfs.fat", "-C", image, str(size_mib * 1024), "-F", "32", "-s", str(cluster_kib * 2), "-S", "512",
             "-n", "CAMERA"])

    def open(self):
        pass

    def close(self):
        pass

    def forget_next_free(self):
        # A camera writes into the first free clusters: FSInfo's next-free hint is dropped.
        with open(self.image, "r+b") as f:
            boot = f.read(64)
            fsinfo = struct.unpack_from("<H", boot, 48)[0]
            f.seek(fsinfo * 512 + 492)
            f.write(b"\xff\xff\xff\xff")

    def mkdir(self, path):
        run(["mmd", "-i", self.image, "::" + path], env=self.env)

    def put(self, items):
        self.forget_next_free()
        for src, dst in items:
            run(["mcopy", "-o", "-i", self.image, src, "::" + dst], env=self.env)

    def delete(self, paths):
        if paths:
            run(["mdel", "-i", self.image] + ["::" + p for p in paths], env=self.env)

    def delete_tree(self, path):
        run(["mdeltree", "-i", self.image, "::" + path], env=self.env)

    def chains(self, paths):
        return mshowfat_chains(self.image, paths)

    def geometry(self):
        with open(self.image, "rb") as f:
            b = f.read(512)
        sector = struct.unpack_from("<H", b, 11)[0]
        spc, reserved, nfats = b[13], struct.unpack_from("<H", b, 14)[0], b[16]
        fat_sectors = struct.unpack_from("<I", b, 36)[0]
        return (reserved + nfats * fat_sectors) * sector, spc * sector


class ExFatCard:
    def __init__(self, image, cluster_kib, size_mib):
        self.image = image
        with open(image, "wb") as f:
            f.truncate(size_mib * MiB)
        run(["mkfs.exfat", "-c", "%dK" % cluster_kib, "-L", "CAMERA", image])
        self.mnt = image + ".mnt"
        self.loop = None

    def open(self):
        os.makedirs(self.mnt, exist_ok=True)
        self.loop = run(["losetup", "-f", "--show", self.image]).strip()
        run(["mount.exfat-fuse", self.loop, self.mnt])

    def close(self):
        if self.loop:
            run(["umount", self.mnt])
            run(["losetup", "-d", self.loop])
            self.loop = None

    def mkdir(self, path):
        os.mkdir(self.mnt + path)

    def put(self, items):
        for src, dst in items:
            shutil.copyfile(src, self.mnt + dst)
            with open(self.mnt + dst, "rb+") as f:
                os.fsync(f.fileno())

    def delete(self, paths):
        for p in paths:
            os.remove(self.mnt + p)

    def delete_tree(self, path):
        shutil.rmtree(self.mnt + path)

    def chains(self, paths):
        self.close()
        files = ExFat(self.image).walk()
        self.open()
        return [files[p][0] if p in files else [] for p in paths]

    def geometry(self):
        e = ExFat(self.image)
        return e.heap, e.cb  # the cluster heap starts with cluster 2


def deleted_entries(image, fsname, folder="/DCIM/100CAMRA"):
    """(first cluster, size) of every deleted entry the live folder still holds: a camera that
    writes a new photo may reuse a deleted one's slot, and then its entry is gone as well."""
    if fsname == "fat32":
        chain = mshowfat_chains(image, [folder])[0]
        with open(image, "rb") as f:
            b = f.read(512)
        sector = struct.unpack_from("<H", b, 11)[0]
        data = (struct.unpack_from("<H", b, 14)[0] + b[16] * struct.unpack_from("<I", b, 36)[0]) * sector
        cb = b[13] * sector
        raw = bytearray()
        with open(image, "rb") as f:
            for c in chain:
                f.seek(data + (c - 2) * cb)
                raw += f.read(cb)
        out = set()
        for i in range(0, len(raw) - 31, 32):
            e = raw[i:i + 32]
            if e[0] == 0:
                break
            if e[0] == 0xE5 and e[11] != 0x0F:
                out.add(((struct.unpack_from("<H", e, 20)[0] << 16) | struct.unpack_from("<H", e, 26)[0],
                         struct.unpack_from("<I", e, 28)[0]))
        return out
    x = ExFat(image)
    chain = x.walk()[folder][0]
    raw = x.data(chain)
    out = set()
    for i in range(0, len(raw) - 63, 32):
        # A deleted set: its file entry (0x05) and stream extension (0x40) with the in-use bit cleared.
        if raw[i] == 0x05 and raw[i + 32] == 0x40:
            s = raw[i + 32:i + 64]
            out.add((struct.unpack_from("<I", s, 20)[0], struct.unpack_from("<Q", s, 24)[0]))
    return out


def runs(chain):
    return 1 + sum(1 for a, b in zip(chain, chain[1:]) if b != a + 1)


def fill_card(card, photos, rng, fill_bytes, rounds):
    """Writes, deletes and rewrites as a camera does. Returns the record of every file written."""
    order = list(range(len(photos)))
    rng.shuffle(order)
    files = []   # dicts: path, src, sha, size, kind, chain, deleted, folder, written (step)
    live = []
    used = [0]
    step = [0]
    dirs = {}    # folder path -> (chain, deleted at step or None)
    clip_n = [0]
    tmpdir = tempfile.mkdtemp(prefix="clips-", dir=os.path.dirname(card.image))

    def write(folder, count_bytes):
        items, recs = [], []
        written = 0
        while written < count_bytes and order:
            if rng.random() < 0.12:  # a live clip among the photos
                clip_n[0] += 1
                src = os.path.join(tmpdir, "MVI_%04d.MOV" % clip_n[0])
                with open(src, "wb") as f:
                    f.write(rng.randbytes(rng.randrange(MiB, 6 * MiB)))
                size = os.path.getsize(src)
                rec = dict(path="%s/MVI_%04d.MOV" % (folder, clip_n[0]), src=src, sha=None, size=size, kind="clip")
            else:
                k = order.pop()
                src, size, sha = photos[k]
                rec = dict(path="%s/IMG_%04d.JPG" % (folder, len(files) + len(recs) + 1), src=src, sha=sha,
                           size=size, kind="photo")
            rec.update(deleted=None, folder=folder, written=step[0])
            items.append((src, rec["path"]))
            recs.append(rec)
            written += size
        if not items:
            return 0
        card.put(items)
        step[0] += 1
        for rec, chain in zip(recs, card.chains([r["path"] for r in recs])):
            rec["chain"] = chain
        files.extend(recs)
        live.extend(recs)
        used[0] += written
        return written

    def delete(recs):
        card.delete([r["path"] for r in recs])
        for r in recs:
            r["deleted"] = step[0]
            live.remove(r)
            used[0] -= r["size"]
        step[0] += 1

    card.open()
    card.mkdir("/DCIM")
    card.mkdir("/DCIM/100CAMRA")
    dirs["/DCIM/100CAMRA"] = [None, None]
    write("/DCIM/100CAMRA", fill_bytes)
    for r in range(rounds):
        if r == 1:
            # A second folder, written into the holes (its photos split too): its photos are
            # deleted with it two rounds later, and the rounds after reuse its cluster.
            card.mkdir("/DCIM/101CAMRA")
            dirs["/DCIM/101CAMRA"] = [card.chains(["/DCIM/101CAMRA"])[0], None]
            write("/DCIM/101CAMRA", fill_bytes // 4)
        if r == 3:
            gone = [f for f in live if f["folder"] == "/DCIM/101CAMRA"]
            card.delete_tree("/DCIM/101CAMRA")
            for f in gone:
                f["deleted"] = step[0]
                live.remove(f)
                used[0] -= f["size"]
            dirs["/DCIM/101CAMRA"][1] = step[0]
            step[0] += 1
        victims = [f for f in live if f["folder"] == "/DCIM/100CAMRA" and
                   rng.random() < (0.3 if f["kind"] == "photo" else 0.1)]
        delete(victims)
        # The new photos fill most of the holes, in pieces where a hole is smaller than a photo.
        write("/DCIM/100CAMRA", max(0, fill_bytes - used[0]) * 3 // 5)
    # At the end, a last batch of deletions: these photos' pieces are as the last writes left them.
    delete([f for f in live if f["kind"] == "photo" and rng.random() < 0.5])
    dir_chains = card.chains(["/DCIM", "/DCIM/100CAMRA"])
    card.close()
    shutil.rmtree(tmpdir)
    # Entries gone: a deleted folder whose cluster a later file or folder took.
    taken_after = {}
    for f in files:
        for c in f["chain"]:
            taken_after.setdefault(c, []).append(f["written"])
    for c in dir_chains[1]:
        taken_after.setdefault(c, []).append(10 ** 9)
    for f in files:
        chain, gone_at = dirs.get(f["folder"], [None, None])
        f["entry_gone"] = bool(gone_at is not None and chain and
                               any(w > gone_at for c in chain for w in taken_after.get(c, [])))
    return files


# ---- Scanning and judging --------------------------------------------------------------------------

def read_log(path):
    notes = []
    if not os.path.exists(path):
        return notes
    for line in open(path):
        parts = line.split()
        n = dict(p.split("=", 1) for p in parts[1:])
        n["scan"] = parts[0]
        n["cluster"] = int(n["cluster"])
        notes.append(n)
    return notes


def scan(cli, image, mode, out, log):
    shutil.rmtree(out, ignore_errors=True)
    t = time.time()
    r = subprocess.run([cli, "--quiet", "--mode", mode, "--photo-log", log, image, out], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    wall = time.time() - t
    if r.returncode not in (0, 1):
        raise RuntimeError("vellimar-cli --mode %s %s: exit %d\n%s" % (mode, image, r.returncode, r.stdout))
    notes = read_log(log)
    restored = {}  # sha -> note of each file the scan restored
    for n in notes:
        if n["taken"] in ("clean", "joined") and n.get("file"):
            with open(os.path.join(out, n["file"]), "rb") as f:
                n["sha"] = hashlib.sha256(f.read()).hexdigest()
            restored[n["sha"]] = n
    return wall, notes, restored


def outcome(rec, notes, restored, entry_needed):
    """'ok', or why the scan missed the photo, from the engine's log."""
    if rec["sha"] in restored:
        return "ok"
    if entry_needed and rec["entry_gone"]:
        return "-"
    first = rec["chain"][0]
    mine = [n for n in notes if n["cluster"] == first]
    if not mine:
        return "header-not-found" if not entry_needed else "not-examined"
    n = mine[0]
    if n["taken"] in ("clean", "joined"):
        return "wrong-" + n["taken"]  # a file that is not the photo: also counted as foreign
    if n["taken"] == "claimed":
        return "claimed-by-another"
    if n["taken"] == "not-a-photo":
        return "not-a-photo"
    return {"no-seam": "no-seam-found", "rejected": "wrong-seam-rejected", "bound": "bound-reached",
            "none": "not-joined", "no-header": "header-unreadable"}.get(n["join"], n["join"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--seeds", default="1,2")
    ap.add_argument("--clusters", default="4,16,32")
    ap.add_argument("--fs", default="fat32,exfat")
    ap.add_argument("--pool", type=int, default=110)
    ap.add_argument("--fill-mib", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--keep", action="store_true", help="keep the card images and their records")
    ap.add_argument("--reuse", action="store_true", help="scan the cards kept by an earlier run")
    a = ap.parse_args()
    photos = make_pool(os.path.join(a.work, "pool"), a.pool, 1)
    all_rows, totals, foreign_total = [], {}, 0
    summary = []
    for fsname in a.fs.split(","):
        for kib in map(int, a.clusters.split(",")):
            for seed in map(int, a.seeds.split(",")):
                label = "%s-%dk-s%d" % (fsname, kib, seed)
                image = os.path.join(a.work, label + ".img")
                record = os.path.join(a.work, label + ".json")
                if a.reuse and os.path.exists(image) and os.path.exists(record):
                    card = FatCard.__new__(FatCard) if fsname == "fat32" else ExFatCard.__new__(ExFatCard)
                    card.image = image
                    with open(record) as f:
                        files = json.load(f)
                else:
                    if fsname == "fat32":
                        size = {4: 272, 8: 528, 16: 1040, 32: 2064, 64: 4112}[kib]
                        card = FatCard(image, kib, size)
                    else:
                        card = ExFatCard(image, kib, 256)
                    rng = random.Random(seed * 1000 + kib * 10 + (fsname == "exfat"))
                    try:
                        files = fill_card(card, photos, rng, a.fill_mib * MiB, a.rounds)
                    finally:
                        card.close()
                    with open(record, "w") as f:
                        json.dump(files, f)
                heap, cb = card.geometry()
                with open(image, "rb") as f:
                    def at(chain):
                        out = bytearray()
                        for c in chain:
                            f.seek(heap + (c - 2) * cb)
                            out += f.read(cb)
                        return bytes(out)
                    deleted = [r for r in files if r["kind"] == "photo" and r["deleted"] is not None]
                    for r in deleted:
                        data = at(r["chain"])[:r["size"]]
                        r["intact"] = len(r["chain"]) > 0 and hashlib.sha256(data).hexdigest() == r["sha"]
                        r["pieces"] = runs(r["chain"]) if r["chain"] else 0
                kept = deleted_entries(image, fsname)
                for r in deleted:
                    if r["folder"] == "/DCIM/100CAMRA" and r["chain"]:
                        r["entry_gone"] = r["entry_gone"] or (r["chain"][0], r["size"]) not in kept
                card_shas = {r["sha"] for r in files if r["kind"] == "photo"}
                res = {}
                for mode in ("quick", "deep"):
                    res[mode] = scan(a.cli, image, mode, os.path.join(a.work, "out-" + mode),
                                     os.path.join(a.work, "%s-%s.log" % (label, mode)))
                foreign = sum(1 for mode in res for sha in res[mode][2] if sha not in card_shas)
                foreign_total += foreign
                frag = [r for r in deleted if r["intact"] and r["pieces"] > 1]
                whole = [r for r in deleted if r["intact"] and r["pieces"] == 1]
                got = {m: sum(1 for r in whole if r["sha"] in res[m][2]) for m in res}
                whole_kept = [r for r in whole if not r["entry_gone"]]
                got_kept = sum(1 for r in whole_kept if r["sha"] in res["quick"][2])
                best = 0
                t = totals.setdefault((fsname, kib), [0] * 7)
                for r in frag:
                    q = outcome(r, res["quick"][1], res["quick"][2], True)
                    d = outcome(r, res["deep"][1], res["deep"][2], False)
                    ok = q == "ok" or d == "ok"
                    best += ok
                    t[2] += q == "ok"
                    t[3] += d == "ok"
                    if not r["entry_gone"]:
                        t[4] += 1
                        t[5] += q == "ok"
                        t[6] += ok
                    all_rows.append((label, r["path"].split("/")[-1], r["size"] / 1e6, r["pieces"],
                                     "gone" if r["entry_gone"] else "kept", q, d, "yes" if ok else "NO"))
                t[0] += len(frag)
                t[1] += best
                summary.append("%-15s deleted %3d  intact whole %3d (quick %3d of the %3d whose entry remains, deep %3d)"
                               "  intact in pieces %3d: back %3d  foreign files %d  quick %.1fs deep %.1fs" %
                               (label, len(deleted), len(whole), got_kept, len(whole_kept), got["deep"], len(frag),
                                best, foreign, res["quick"][0], res["deep"][0]))
                print(summary[-1], flush=True)
                if not a.keep:
                    os.remove(image)
                    os.remove(record)
    print()
    print("%-15s %-13s %7s %6s %6s %-20s %-20s %s" % ("card", "photo", "MB", "pieces", "entry", "quick", "deep",
                                                      "back"))
    for row in all_rows:
        print("%-15s %-13s %7.2f %6d %6s %-20s %-20s %s" % row)
    print()
    for line in summary:
        print(line)
    print()
    n = sum(t[0] for t in totals.values())
    b = sum(t[1] for t in totals.values())
    print("intact photos in pieces byte-identical, per card kind: better of the two scans, quick, deep; and of those"
          " whose entry remains, quick against better")
    for (fsname, kib), (tn, tb, tq, td, kn, kq, kb) in sorted(totals.items()):
        print("%-6s %2d KiB clusters: better %3d of %3d  quick %3d  deep %3d  entry remains: quick %3d, better %3d of %3d"
              % (fsname, kib, tb, tn, tq, td, kq, kb, kn))
    tt = [sum(t[i] for t in totals.values()) for i in range(7)]
    print("all cards:             better %3d of %3d  quick %3d  deep %3d  entry remains: quick %3d, better %3d of %3d"
          % (tt[1], tt[0], tt[2], tt[3], tt[5], tt[6], tt[4]))
    print("all cards: %d of %d intact photos in pieces back byte-identical; %d restored files not among the card's "
          "photos" % (b, n, foreign_total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
