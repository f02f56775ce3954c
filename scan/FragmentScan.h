// Photos in pieces, on the scan's side: the clusters given to photos in one run, and the card's
// clusters as the fragment join sees them.
#pragma once

#include "filesystems/Volume.h"
#include "formats/jpeg/Fragments.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar {

// Clusters given to a photo in one run; no other photo of the run is given them.
class ClusterClaims {
public:
    void Reset(std::int64_t clusterCount) { taken_.assign(static_cast<std::size_t>(std::max<std::int64_t>(clusterCount + 2, 0)), false); }
    bool Taken(std::int64_t cluster) const
    {
        return cluster >= 0 && static_cast<std::size_t>(cluster) < taken_.size() && taken_[static_cast<std::size_t>(cluster)];
    }
    void Take(const ClusterList& clusters)
    {
        for (std::uint32_t c : clusters)
            if (c < taken_.size())
                taken_[c] = true;
    }
    void Release(const ClusterList& clusters)
    {
        for (std::uint32_t c : clusters)
            if (c < taken_.size())
                taken_[c] = false;
    }

private:
    std::vector<bool> taken_;
};

// The volume's clusters for the join: a candidate is free and claimed by no photo of the run.
class VolumeClusters : public fragments::ClusterSource {
public:
    VolumeClusters(Volume& volume, const ClusterClaims* claims);
    std::size_t ClusterBytes() const override { return clusterBytes_; }
    std::int64_t LastCluster() const override { return last_; }
    bool IsCandidate(std::int64_t cluster) const override;
    bool Read(const ClusterList& clusters, std::uint8_t* out) override;
    bool ReadPart(std::uint32_t cluster, std::size_t count, std::uint8_t* out) override;

private:
    Volume& volume_;
    const ClusterClaims* claims_;
    std::size_t clusterBytes_ = 0;
    std::int64_t last_ = 0;
};

} // namespace vellimar
