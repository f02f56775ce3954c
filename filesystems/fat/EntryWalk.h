// The walk over one FAT directory's 32-byte entries that every reader of folders shares, so that
// each names a file alike.
#pragma once

#include "filesystems/fat/DirEntry.h"

#include <cstdint>
#include <vector>

namespace vellimar {

// Walks the 32-byte entries of one directory's data up to its end mark. `beforeEach` runs for every
// entry, long-name ones included (the scans pump events there); long-name entries are gathered, and
// every short entry is handed to `visit` decoded, with the long name in front of it. Either callback
// returns false to end the walk early; the walk then returns false.
//
// A long-name run is kept only where it belongs to the short entry after it (sequence numbers and
// checksum); otherwise the short name stands. A deleted camera name gets back the first letter the
// folder settles (LostFirstBytes), so every walk names a file alike.
template <typename BeforeEach, typename Visit>
bool WalkEntries(const std::vector<std::uint8_t>& data, int fileSystemType, BeforeEach&& beforeEach, Visit&& visit)
{
    const std::vector<std::uint8_t> lostFirst = LostFirstBytes(data);
    std::vector<const std::uint8_t*> run;
    LongNameUnits longName;
    for (std::size_t off = 0; off + DirEntrySize <= data.size(); off += DirEntrySize) {
        const std::uint8_t* e = data.data() + off;
        if (e[DIR_Name] == 0)
            break;
        if (!beforeEach())
            return false;
        if (e[DIR_Attr] == AttrLongName) {
            if (e[DIR_Name] != DeletedMark && (e[DIR_Name] & 0x40) != 0)
                run.clear(); // a live run starts with its last part
            run.push_back(e);
            continue;
        }
        longName.clear();
        const std::size_t belonging = run.empty() ? 0 : BelongingLongNameEntries(run, e);
        for (std::size_t k = run.size() - belonging; k < run.size(); ++k)
            GatherLongNameEntry(run[k], longName);
        run.clear();
        const ShortEntry entry = DecodeShortEntry(e, fileSystemType, longName, lostFirst[off / DirEntrySize]);
        if (!visit(entry))
            return false;
    }
    return true;
}

} // namespace vellimar
