/*
 * Steps through a buffer a whole cluster at a time to find where a file starts, and turns a
 * photo's measured length into the number of the cluster after it. Both searches pump the host
 * before each test but do not look at the scan's state, so noticing a stop is left to the caller.
 * Nothing is kept between calls.
 */
#include "scan/DeepScanDetail.h"

#include "formats/jpeg/JpegHeader.h"

namespace vellimar {

namespace deepscan {

std::int64_t FindJpegHeader(const std::uint8_t* buffer, std::int64_t size, std::int64_t clusterBytes,
                            ScanHost& host, std::int64_t from)
{
    if (clusterBytes <= 0 || size <= 0 || from < 0)
        return -1;
    std::int64_t offset = from;
    do {
        host.PumpEvents();
        if (IsJpegHeader(buffer, static_cast<std::size_t>(size), static_cast<std::size_t>(offset),
                         static_cast<std::size_t>(clusterBytes)))
            return offset;
        offset += clusterBytes;
    } while (offset < size);
    return -1;
}

std::int64_t FindFileHeader(const std::uint8_t* buffer, std::int64_t size, std::int64_t clusterBytes, ScanHost& host,
                            std::int64_t from, KindSet kinds, const Format*& format)
{
    // Cleared before the argument checks, so a return of -1 leaves it null.
    format = nullptr;
    if (clusterBytes <= 0 || size <= 0 || from < 0)
        return -1;
    std::int64_t offset = from;
    do {
        host.PumpEvents();
        const auto at = static_cast<std::size_t>(offset);
        // With `from` at or past the end, the unsigned subtraction below would wrap round or leave
        // no bytes.
        if (at < static_cast<std::size_t>(size)) {
            const std::uint8_t* p = buffer + at;
            const std::size_t left = static_cast<std::size_t>(size) - at;
            for (const Format* f : Formats()) {
                // A format that knows the start but reports an unwanted kind does not end the
                // search; later formats and clusters are still tried.
                if (f->StartsInCluster(p, left, static_cast<std::size_t>(clusterBytes)) &&
                    kinds.Has(f->KindOf(p, left))) {
                    format = f;
                    return offset;
                }
            }
        }
        offset += clusterBytes;
    } while (offset < size);
    return -1;
}

bool MayStartFile(const std::uint8_t* head, std::size_t size, KindSet kinds)
{
    for (const Format* f : Formats()) {
        if (f->Kind() == FileKind::Jpeg && !kinds.Has(FileKind::Jpeg))
            continue;
        if (f->MayStartWith(head, size))
            return true;
    }
    return false;
}

std::int64_t ClusterAfterPhoto(const ClusterList& clusters, std::int64_t clusterBytes, std::size_t length)
{
    if (length == 0 || clusterBytes <= 0)
        return 0;
    // Less one, so a photo ending on a cluster's edge stays in that cluster: with 32768-byte
    // clusters, length 65536 gives index 1 and 65537 gives 2.
    const std::size_t index = (length - 1) / static_cast<std::size_t>(clusterBytes);
    if (index >= clusters.size())
        return 0;
    return static_cast<std::int64_t>(clusters[index]) + 1;
}

} // namespace deepscan

} // namespace vellimar
