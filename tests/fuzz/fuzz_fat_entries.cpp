// FAT directory entries as the quick scan walks them: long-name runs kept only where they belong to
// the short entry after them, deleted names' first letters settled, and the test whether a cluster
// holds directory entries. Every name is valid UTF-8, no run gives more entries than it holds, and
// a settled first letter is one a short name can start with.
#include "filesystems/fat/DirEntry.h"
#include "tests/fuzz/ValidUtf8.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    using fuzzing::ValidUtf8;
    const std::vector<std::uint8_t> dir(data, data + size / DirEntrySize * DirEntrySize);
    (void)IsDirectoryCluster(dir.data(), dir.size(), 1 << 20);
    const std::vector<std::uint8_t> lost = LostFirstBytes(dir);
    if (lost.size() != dir.size() / DirEntrySize)
        std::abort();
    std::vector<const std::uint8_t*> run;
    for (std::size_t off = 0; off < dir.size(); off += DirEntrySize) {
        const std::uint8_t* e = dir.data() + off;
        if (e[DIR_Name] == 0)
            break;
        if (e[DIR_Attr] == AttrLongName) {
            if (e[DIR_Name] != DeletedMark && (e[DIR_Name] & 0x40) != 0)
                run.clear();
            run.push_back(e);
            continue;
        }
        std::uint8_t first = 0;
        const std::size_t belonging = run.empty() ? 0 : BelongingLongNameEntries(run, e, &first);
        if (belonging > run.size() || belonging > 20 || (first != 0 && !IsShortNameFirstByte(first)))
            std::abort();
        const std::uint8_t settled = lost[off / DirEntrySize];
        if (settled != 0 && (e[DIR_Name] != DeletedMark || !IsShortNameFirstByte(settled)))
            std::abort();
        LongNameUnits units;
        for (std::size_t k = run.size() - belonging; k < run.size(); ++k)
            GatherLongNameEntry(run[k], units);
        run.clear();
        for (int fs : {16, 32}) {
            const ShortEntry entry = DecodeShortEntry(e, fs, units, settled);
            if (!ValidUtf8(entry.FullName()) || !ValidUtf8(entry.Extension) || AttributeBits(entry.Attr).size() != 8)
                std::abort();
            if (fs == 16 && entry.FirstCluster > 0xFFFF)
                std::abort();
        }
    }
    return 0;
}
