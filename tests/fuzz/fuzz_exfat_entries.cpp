// exFAT entry sets from any entry of a run of 32-byte entries: a set read whole stays inside the
// bytes given, names a valid UTF-8 name, and a changed byte of it never passes the checksum unseen.
// The same bytes as a folder cluster found by its sets: every set it keeps lies inside them.
#include "filesystems/exfat/ExFatEntries.h"
#include "filesystems/exfat/ExFatFolders.h"
#include "tests/fuzz/ValidUtf8.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    using fuzzing::ValidUtf8;
    for (std::size_t at = 0; at + exfat::EntryBytes <= size; at += exfat::EntryBytes) {
        exfat::EntrySet set;
        const exfat::SetStatus status = exfat::ReadEntrySet(data + at, size - at, set);
        if (status == exfat::SetStatus::NotASet || status == exfat::SetStatus::Malformed)
            continue;
        if (set.Entries < 3 || at + set.Entries * exfat::EntryBytes > size || set.Name.empty() || !ValidUtf8(set.Name))
            std::abort();
        if (status == exfat::SetStatus::Whole) {
            std::vector<std::uint8_t> copy(data + at, data + at + set.Entries * exfat::EntryBytes);
            copy[copy.size() - 1] ^= 0x01; // the last name unit
            exfat::EntrySet again;
            if (exfat::ReadEntrySet(copy.data(), copy.size(), again) == exfat::SetStatus::Whole)
                std::abort();
        }
    }
    exfat::FolderCluster folder;
    const bool isFolder = exfat::IsFolderCluster(data, size, folder);
    if (isFolder == folder.Sets.empty())
        std::abort();
    for (const exfat::FoundSet& f : folder.Sets)
        if (f.Offset + f.Set.Entries * exfat::EntryBytes > size || !ValidUtf8(f.Set.Name))
            std::abort();
    return 0;
}
