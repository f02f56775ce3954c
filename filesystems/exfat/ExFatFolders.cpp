// exFAT folder clusters told by their entry sets (ExFatFolders.h).
#include "filesystems/exfat/ExFatFolders.h"

#include "volume/Bytes.h"

namespace vellimar::exfat {

namespace {

// Secondary entries a folder holds after a File entry, in use or not: Stream Extension, File Name,
// Vendor Extension and Vendor Allocation.
bool IsSecondary(std::uint8_t type)
{
    const std::uint8_t live = type | InUseBit;
    return live == TypeStream || live == TypeFileName || live == 0xE0 || live == 0xE1;
}

} // namespace

bool IsFolderCluster(const std::uint8_t* bytes, std::size_t size, FolderCluster& out)
{
    out = FolderCluster{};
    std::size_t off = 0;
    // The secondaries of a set begun in the cluster before.
    while (off + EntryBytes <= size && IsSecondary(bytes[off]))
        off += EntryBytes;
    while (off + EntryBytes <= size) {
        const std::uint8_t type = bytes[off];
        if (type == 0) {
            out.EndMark = true;
            break;
        }
        if ((type | InUseBit) != TypeFile) {
            // A deleted set overwritten in part leaves its secondaries behind.
            if ((type & InUseBit) != 0 || !IsSecondary(type)) {
                out = FolderCluster{};
                return false;
            }
            off += EntryBytes;
            continue;
        }
        EntrySet set;
        const std::size_t secondaries = bytes[off + FileSecondaryCount];
        if (off + (1 + secondaries) * EntryBytes > size)
            break; // runs on into the folder's next cluster
        const SetStatus status = ReadEntrySet(bytes + off, size - off, set);
        const bool deleted = (type & InUseBit) == 0;
        if (status == SetStatus::Whole && (!set.NameHashChecked || set.NameHashMatches)) {
            out.Sets.push_back({off, set});
            off += set.Entries * EntryBytes;
            continue;
        }
        if (!deleted) {
            out = FolderCluster{}; // a live set that does not add up: these are no folder's bytes
            return false;
        }
        off += EntryBytes;
    }
    return !out.Sets.empty();
}

} // namespace vellimar::exfat
