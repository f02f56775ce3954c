// The deep scan: photos found in the free clusters of the volume, without the help of directory
// entries, decoded and saved re-encoded as File_<n>.jpg.
#include "DeepScanDetail.h"
#include "Engine.h"
#include "SaveFolder.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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
        if (IsJpegHeader(buffer, static_cast<std::size_t>(size), static_cast<std::size_t>(offset)))
            return offset;
        offset += clusterBytes;
    } while (offset < size);
    return -1;
}

ClusterList PhotoClusters(const Volume& volume, std::int64_t start, std::int64_t bytes)
{
    const std::int64_t clusterBytes = volume.Geometry.ClusterBytes();
    if (clusterBytes <= 0 || bytes <= 0)
        return {};
    const std::int64_t wanted = (bytes + clusterBytes - 1) / clusterBytes;
    // The header cluster always starts the photo; what follows it comes from free clusters only,
    // so a photo written around a live file is read without the live file's bytes.
    ClusterList clusters{static_cast<std::uint32_t>(start)};
    if (wanted > 1) {
        const ClusterList rest = volume.FreeClustersFrom(start + 1, wanted - 1);
        clusters.insert(clusters.end(), rest.begin(), rest.end());
    }
    const auto beyond = std::find_if(clusters.begin(), clusters.end(), [&](std::uint32_t c) {
        return volume.ClusterToSector(c) >= volume.Geometry.TotalSectors;
    });
    clusters.erase(beyond, clusters.end());
    return clusters;
}

std::int64_t ClusterAfterPhoto(const ClusterList& clusters, std::int64_t clusterBytes, std::size_t length)
{
    if (length == 0 || clusterBytes <= 0)
        return 0;
    const std::size_t index = (length - 1) / static_cast<std::size_t>(clusterBytes);
    if (index >= clusters.size())
        return 0;
    return static_cast<std::int64_t>(clusters[index]) + 1;
}

} // namespace deepscan

ScanResult RecoveryEngine::DeepScanUnguarded()
{
    using namespace deepscan;

    const VolumeGeometry& g = volume_.Geometry;
    const std::int64_t clusterCount = g.ClusterCount;
    // Cluster numbers past the end of the card hold nothing; a boot sector claiming a far larger
    // volume than the card must not make the scan walk them.
    const std::int64_t lastOnMedium = volume_.LastClusterOnMedium();
    const std::int64_t clusterBytes = g.ClusterBytes();
    writeError_.clear();

    host_.SetPositionCaption(PositionCaption::Cluster);
    host_.SetTotal(clusterCount);
    if (clusterBytes <= 0)
        return ScanResult::Completed;
    const std::int64_t windowClusters = WindowClustersFor(clusterBytes);

    // The decoded photo is encoded straight from WorkBitmap: a full-size copy to encode from
    // would only double the memory a large photo takes.
    state_.ScaledBitmap.Clear();

    std::vector<std::uint8_t> window;
    std::vector<std::uint8_t> photo;
    Bitmap decoded; // the next photo; swapped into WorkBitmap once it has decoded

    std::int64_t i = 2;
    std::int64_t lastPercent = 0;
    std::int64_t lastHundred = 0;
    for (;;) {
        host_.PumpEvents();
        if (!state_.ScanActive)
            return ScanResult::Cancelled;

        // Steps move by a window at a time, so show the position whenever a new hundred is reached.
        if (i / 100 != lastHundred) {
            lastHundred = i / 100;
            host_.SetPosition(i);
        }
        if (clusterCount > 0) {
            const std::int64_t percent = std::min<std::int64_t>(i * 100 / clusterCount, 100);
            // A window moves the scan many clusters at once: on a small card that can be more
            // than a percent, and the bar still takes one step for every percent passed.
            for (; lastPercent < percent; ++lastPercent)
                host_.StepProgress();
        }

        std::int64_t next = i + 1;
        if (volume_.IsClusterFree(i)) {
            // Measure the free run that starts here, at most one window long.
            std::int64_t j = 1;
            for (std::int64_t k = 1; k <= windowClusters; ++k) {
                host_.PumpEvents();
                if (!state_.ScanActive)
                    return ScanResult::Cancelled;
                j = k;
                if (!volume_.IsClusterFree(i + k))
                    break;
            }
            // A lone free cluster is searched together with the clusters that follow it.
            if (j == 1)
                j = windowClusters;

            const std::int64_t windowBytes = j * clusterBytes;
            window.resize(static_cast<std::size_t>(windowBytes));
            if (volume_.ReadSectors(static_cast<std::uint64_t>(volume_.ClusterToSector(i)), window.data(),
                                    windowBytes)) {
                // Without a header, the search goes on with the first cluster after the window.
                next = i + j;
                std::int64_t from = 0;
                for (;;) {
                    const std::int64_t h = FindJpegHeader(window.data(), windowBytes, clusterBytes, host_, from);
                    if (h < 0)
                        break;
                    const std::int64_t s = i + h / clusterBytes;
                    // A header in a cluster the FAT still holds starts a live file: nothing to bring back.
                    if (!volume_.IsClusterFree(s)) {
                        from = h + clusterBytes;
                        if (from >= windowBytes)
                            break;
                        continue;
                    }

                    next = s + 1;
                    const ClusterList clusters = PhotoClusters(volume_, s, PhotoBytes);
                    photo.resize(clusters.size() * static_cast<std::size_t>(clusterBytes));
                    if (clusters.empty() || !volume_.ReadClusters(clusters, photo.data()))
                        break;
                    const std::size_t length = std::min(photo.size(), static_cast<std::size_t>(PhotoBytes));
                    std::size_t consumed = 0;
                    if (!state_.JpegCodec.DecodeMemory(photo.data(), length, decoded, &consumed) ||
                        decoded.Empty())
                        break;
                    // Go on after the photo's end when the decoder found it, so that a photo is
                    // taken once and the photos after it in the same window are found as well.
                    if (const std::int64_t after = ClusterAfterPhoto(clusters, clusterBytes, consumed); after > s)
                        next = after;
                    std::swap(state_.WorkBitmap, decoded);

                    state_.FoundCount += 1;
                    host_.SetFoundCount(state_.FoundCount);
                    ShowPreview();

                    // A taken name gets a number, so an earlier run's photos in the folder survive.
                    const std::filesystem::path file = FreePathInFolder(
                        state_.OutputFolder, "File_" + std::to_string(state_.FoundCount) + ".jpg",
                        &state_.RenamedFiles);
                    if (!state_.JpegCodec.EncodeFile(state_.WorkBitmap, file)) {
                        writeError_ = state_.JpegCodec.LastError();
                        if (writeError_.empty())
                            writeError_ = "Cannot write " + file.string();
                        return ScanResult::WriteFailed;
                    }
                    state_.WrittenFiles.push_back(file);
                    break;
                }
            }
        }

        if (next - 1 >= clusterCount - 8 || next > lastOnMedium)
            return ScanResult::Completed;
        i = next;
    }
}

} // namespace vellimar
