// A file's bytes as they lie in the card's clusters, for the formats' questions: the clusters
// known to be the file's, and, where the scan must guess, after them the free clusters that no
// file of the run holds, in order, mapped only as far as reads ask. A small read reads the one
// cluster it falls in; during a file's copy, runs of whole clusters keep the clusters after them
// announced to the device, so that the card goes on reading while a piece is written. The card
// is never written.
#pragma once

#include "filesystems/Volume.h"
#include "formats/Format.h"
#include "scan/FragmentScan.h"
#include "scan/PageBytes.h"
#include "scan/ReadAheadWindow.h"

#include <cstdint>
#include <vector>

namespace vellimar {

// Consecutive clusters [First, First + Count) whose bytes a scan holds in memory already, Bytes
// pointing at the first one's (nothing held when Count is 0).
struct HeldClusters {
    const std::uint8_t* Bytes = nullptr;
    std::int64_t First = 0;
    std::int64_t Count = 0;
    bool Holds(std::int64_t cluster) const { return Count > 0 && cluster >= First && cluster < First + Count; }
};

// Reads clusters[0, count) into `out` as Volume::ReadClustersAround does, those `held` holds from
// memory but where a sector of theirs is known bad. False where a byte could not be had; `readable`
// (if given) receives how many bytes from the start of `out` were had before the first that could not.
bool ReadClustersHeld(Volume& volume, const std::uint32_t* clusters, std::size_t count, std::uint8_t* out,
                      const HeldClusters& held, std::size_t* readable = nullptr);

// Cuts `clusters` before the first that lies beyond the medium: a boot sector may claim a far
// larger volume than the card, and what lies past the card's end holds nothing of a file. True
// when some were cut.
bool CutAtMediumEnd(const Volume& volume, ClusterList& clusters);

class CardSource final : public ByteSource {
public:
    // `clusters`: the file's first clusters (at least its first). `extend`: go on through free,
    // unclaimed clusters after the last of them. No cluster past `maxBytes` is mapped.
    CardSource(Volume& volume, const ClusterClaims* claims, ClusterList clusters, bool extend, std::uint64_t maxBytes);

    std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override;
    std::uint64_t Available(std::uint64_t upTo) override;

    // Clusters whose bytes are taken from `held` rather than read; it must outlive the reads.
    void Hold(const HeldClusters& held) { held_ = held; }

    // The clusters that hold bytes [0, length) (as far as they are mapped).
    ClusterList ClustersFor(std::uint64_t length) const;

    // Reads of whole clusters from here on keep the next ones of bytes [0, length) announced to
    // the device (a copy), but for those numbered below `announcedBelow`, which the scan has
    // announced already.
    void AnnounceAhead(std::uint64_t length, std::int64_t announcedBelow)
    {
        announceLimit_ = clusterBytes_ > 0 ? static_cast<std::size_t>((length + clusterBytes_ - 1) / clusterBytes_) : 0;
        announcedBelow_ = announcedBelow;
    }

private:
    bool MapUpTo(std::uint64_t bytes);
    // Reads the clusters [index, index + count) of the file into `out`, those held from memory.
    // `readable`: the bytes had before the first that could not be.
    bool ReadRun(std::size_t index, std::size_t count, std::uint8_t* out, std::size_t& readable);
    // Announces the clusters from index `from` on, ReadAheadBytes of them, to the device.
    void Announce(std::size_t from);

    Volume& volume_;
    const ClusterClaims* claims_;
    ClusterList clusters_;
    bool extend_;
    bool exhausted_ = false;
    std::int64_t lastAsked_ = -1; // the last cluster the table was asked past
    std::uint64_t maxClusters_;
    std::size_t clusterBytes_;
    PageBytes cache_; // the last cluster read for a small read
    std::int64_t cachedIndex_ = -1;
    ReadAheadWindow ahead_;         // the clusters announced to the device, by their index here
    std::size_t announceLimit_ = 0; // none from this index on (none at all until AnnounceAhead)
    std::int64_t announcedBelow_ = 0;
    HeldClusters held_;
};

} // namespace vellimar
