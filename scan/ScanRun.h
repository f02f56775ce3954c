// What the two scans of one engine share: the volume, the scan's state and its host, the folder
// tree of the scan that ran last, the clusters given to photos and the fragment join over the
// rest, the thumbnail slots and the message of the last write that failed.
#pragma once

#include "filesystems/Volume.h"
#include "scan/FragmentScan.h"
#include "scan/RunMap.h"
#include "scan/ScanHost.h"
#include "scan/ScanResult.h"
#include "scan/ScanState.h"
#include "volume/Timestamp.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace vellimar {

struct ScanRun {
    ScanRun(Volume& v, ScanState& s, ScanHost& h) : volume(v), state(s), host(h) {}

    // Runs `scan`; a failed allocation ends it with OutOfMemory, never with a crash.
    template <typename Scan>
    ScanResult Guarded(Scan&& scan)
    {
        try {
            return scan();
        } catch (const std::bad_alloc&) {
            writeError = "Not enough memory to go on with the scan.";
            return ScanResult::OutOfMemory;
        }
    }

    // Shows WorkBitmap in the next thumbnail slot, upright as the photo's Exif `orientation` says
    // (ReadExif; the saved file is left as it is).
    void ShowPreview(int orientation = 0);

    // Photos in pieces (FragmentScan.cpp).
    // Forgets the clusters given to photos and the clusters deleted entries name; every scan starts so.
    void StartClaims();
    // The first cluster a deleted entry names: where a photo's next piece may start.
    void NameCluster(std::uint32_t cluster);
    // Joins the photo whose header is in `first` from its pieces (`size`: its entry's size, or -1).
    // True when the joined bytes judge clean: `bytes` and `clusters` then hold the photo, its
    // clusters are claimed and `thumbnail` shows it. start[0, startSize): the photo's bytes as read
    // on from `first`, where the scan has them (its Exif thumbnail checks a join without a size).
    bool JoinPieces(std::int64_t first, std::int64_t size, std::int64_t maxBytes, std::vector<std::uint8_t>& bytes,
                    ClusterList& clusters, Bitmap* thumbnail, const std::uint8_t* start = nullptr,
                    std::size_t startSize = 0);
    // Gives a copy this run made the joined bytes and its entry's time, whole or not at all.
    static bool ReplaceContents(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes,
                                const std::optional<Timestamp>& time);
    // How the last JoinPieces ended, its pieces and candidate walks (for the scan's notes).
    struct LastJoin {
        JoinNote End = JoinNote::NotTried;
        int Pieces = 0;
        int Walks = 0;
        int Joins = 0;
    };
    static constexpr std::size_t MaxNamedClusters = 65536;

    Volume& volume;
    ScanState& state;
    ScanHost& host;
    std::string writeError; // why the last write (or allocation) failed; empty when none did
    std::unique_ptr<FolderTree> tree; // the folders of the volume, for this scan
    LastJoin lastJoin;
    ClusterClaims claims;                      // clusters given to photos in this scan
    std::vector<std::uint32_t> namedClusters; // first clusters of deleted entries seen in this scan
    // The map of the card the run goes on from and adds to (RecoveryRun); null: none is kept.
    RunMap* map = nullptr;
};

} // namespace vellimar
