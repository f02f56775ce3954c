#!/usr/bin/env python3
"""Helpers of bench/largecards.sh.

  largecards.py exfat-hold IMAGE KEEP_BYTES   marks every free cluster but the last KEEP_BYTES in the
                                              allocation bitmap; prints the first and end cluster
                                              index it marked ("first end")
  largecards.py exfat-release IMAGE FIRST END clears the bits exfat-hold set (each must still be set)
  largecards.py fat32-hint IMAGE KEEP_BYTES   points the FSInfo next-free hint KEEP_BYTES before the end
  largecards.py need IMAGE                    bytes a deep scan must read: boot area, FAT or bitmap,
                                              and every free cluster ("need_bytes=N free_clusters=N
                                              table_bytes=N")
  largecards.py run LOG COMMAND...            runs COMMAND; prints "rchar=N" (bytes it read through
                                              read calls, from /proc/PID/io before it is reaped)

exfat-hold and fat32-hint only steer where the next files go: the FAT writer (mtools) starts at the
FSInfo hint, the exFAT driver (exfat-fuse) at the first clear bit, and neither has an option for it.
The bits exfat-hold sets are cleared again before anything reads the card, so the card ends as the
driver left it (fsck.exfat -n checks it).
"""
import os
import struct
import subprocess
import sys


def exfat_layout(f):
    f.seek(0)
    boot = f.read(512)
    if boot[3:11] != b"EXFAT   ":
        sys.exit("not an exFAT image")
    heap = struct.unpack_from("<I", boot, 88)[0]
    count = struct.unpack_from("<I", boot, 92)[0]
    root = struct.unpack_from("<I", boot, 96)[0]
    sector = 1 << boot[108]
    cluster = sector << boot[109]

    def offset(c):
        return heap * sector + (c - 2) * cluster

    f.seek(offset(root))
    entries = f.read(cluster)
    for at in range(0, len(entries), 32):
        if entries[at] == 0x81:  # the allocation bitmap's entry
            first = struct.unpack_from("<I", entries, at + 20)[0]
            length = struct.unpack_from("<Q", entries, at + 24)[0]
            return offset(first), length, count, cluster, heap * sector
    sys.exit("no allocation bitmap in the root folder")


def exfat_hold(image, keep):
    with open(image, "r+b") as f:
        at, length, count, cluster, _ = exfat_layout(f)
        f.seek(at)
        bits = bytearray(f.read(length))
        first = next(i for i in range(count) if not bits[i // 8] >> (i % 8) & 1)
        end = count - (keep + cluster - 1) // cluster
        if end <= first:
            sys.exit("the card is too small for the clusters to keep")
        for i in range(first, end):
            if bits[i // 8] >> (i % 8) & 1:
                sys.exit("cluster index %d is already in use" % i)
            bits[i // 8] |= 1 << (i % 8)
        f.seek(at)
        f.write(bits)
    print(first, end)


def exfat_release(image, first, end):
    with open(image, "r+b") as f:
        at, length, _, _, _ = exfat_layout(f)
        f.seek(at)
        bits = bytearray(f.read(length))
        for i in range(first, end):
            if not bits[i // 8] >> (i % 8) & 1:
                sys.exit("cluster index %d was freed by someone else" % i)
            bits[i // 8] &= ~(1 << (i % 8)) & 0xFF
        f.seek(at)
        f.write(bits)


def fat32_layout(f):
    f.seek(0)
    boot = f.read(512)
    sector = struct.unpack_from("<H", boot, 11)[0]
    per_cluster = boot[13]
    reserved = struct.unpack_from("<H", boot, 14)[0]
    fats = boot[16]
    total = struct.unpack_from("<I", boot, 32)[0]
    fat_sectors = struct.unpack_from("<I", boot, 36)[0]
    fsinfo = struct.unpack_from("<H", boot, 48)[0]
    data = reserved + fats * fat_sectors
    clusters = (total - data) // per_cluster
    return sector, per_cluster * sector, reserved, fat_sectors, fsinfo, clusters


def fat32_hint(image, keep):
    with open(image, "r+b") as f:
        sector, cluster, _, _, fsinfo, clusters = fat32_layout(f)
        hint = 2 + clusters - (keep + cluster - 1) // cluster
        f.seek(fsinfo * sector + 492)
        f.write(struct.pack("<I", hint))
    print(hint)


def need(image):
    with open(image, "rb") as f:
        if f.read(11)[3:11] == b"EXFAT   ":
            at, length, count, cluster, heap_bytes = exfat_layout(f)
            f.seek(at)
            bits = f.read(length)
            used = sum(bin(b).count("1") for b in bits)
            free = count - used
            table = length
            boot = heap_bytes
        else:
            sector, cluster, reserved, fat_sectors, _, clusters = fat32_layout(f)
            f.seek(reserved * sector)
            free = 0
            left = clusters + 2
            first = True
            while left > 0:
                piece = f.read(min(left, 1 << 22) * 4)
                n = len(piece) // 4
                if n == 0:
                    break
                entries = memoryview(piece[: n * 4]).cast("I").tolist()
                # A free entry is zero (the two reserved entries at the start are not clusters).
                free += (entries[2:] if first else entries).count(0)
                first = False
                left -= n
            table = fat_sectors * sector
            boot = reserved * sector
    print("need_bytes=%d free_clusters=%d table_bytes=%d cluster_bytes=%d"
          % (boot + table + free * cluster, free, table, cluster))


def run(log, command):
    with open(log, "wb") as out:
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        # Waited for without being reaped, so that its counters can still be read.
        os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
        with open("/proc/%d/io" % child.pid) as io:
            counters = dict(line.split(": ") for line in io.read().splitlines())
        code = child.wait()
    print("rchar=%s status=%d" % (counters["rchar"].strip(), code))


def main():
    what = sys.argv[1]
    if what == "exfat-hold":
        exfat_hold(sys.argv[2], int(sys.argv[3]))
    elif what == "exfat-release":
        exfat_release(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif what == "fat32-hint":
        fat32_hint(sys.argv[2], int(sys.argv[3]))
    elif what == "need":
        need(sys.argv[2])
    elif what == "run":
        run(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
