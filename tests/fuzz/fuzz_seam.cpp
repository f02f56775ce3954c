// The seam search over two photos' bytes: the fuzzer gives both, they are laid out on a card in
// memory piece by piece, each interleaved with the other, and the first is joined. A join keeps to
// the card's clusters, never gives one cluster twice, and its bytes are its clusters' bytes.
//
// Input: [cluster size: 1024 << (b0 % 3)][piece clusters: 1 + b1 % 4][b2: bit 0 a small window,
//        bit 1 the size unknown][length of the first photo: 2 bytes LE][the first photo][the second]
// Each input is joined once, from at most 32 KiB of photos, a first photo of at most 512 x 512
// pixels (its grid of blocks is written over at every seam), so that the target stays fast.
#include "formats/jpeg/Fragments.h"
#include "tests/fixtures/MemoryClusters.h"
#include "tests/fuzz/ClaimedPixels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    if (size < 5)
        return 0;
    size = std::min<std::size_t>(size, 5 + (32 << 10));
    const std::size_t cb = std::size_t{1024} << (data[0] % 3);
    const std::size_t piece = 1 + data[1] % 4;
    const bool smallWindow = (data[2] & 1) != 0;
    const bool sizeKnown = (data[2] & 2) == 0;
    const std::size_t firstLength = std::min<std::size_t>(data[3] | data[4] << 8, size - 5);
    const std::uint8_t* p = data + 5;
    if (fuzzing::ClaimedPixels(p, firstLength) > 512 * 512)
        return 0;
    const std::uint8_t* q = p + firstLength;
    const std::size_t pn = firstLength, qn = size - 5 - firstLength;
    const std::size_t pClusters = (pn + cb - 1) / cb, qClusters = (qn + cb - 1) / cb;
    const std::int64_t last = static_cast<std::int64_t>(2 + pClusters + qClusters + 8);
    testing::MemoryClusters card(cb, last);
    // P's pieces and Q's alternate from cluster 2 on.
    std::uint32_t at = 2;
    for (std::size_t pi = 0, qi = 0; pi < pClusters || qi < qClusters;) {
        for (std::size_t k = 0; k < piece && pi < pClusters; ++k, ++pi)
            card.Put(at++, p + pi * cb, std::min(cb, pn - pi * cb));
        for (std::size_t k = 0; k < piece && qi < qClusters; ++k, ++qi)
            card.Put(at++, q + qi * cb, std::min(cb, qn - qi * cb));
    }
    {
        const std::int64_t known = sizeKnown ? static_cast<std::int64_t>(pn) : -1;
        fragments::JoinRequest r;
        r.First = 2;
        r.Size = known;
        r.MaxBytes = 1 << 20;
        r.MaxWalks = 24; // every step of the search, without walking each photo for long
        if (smallWindow)
            r.WindowBytes = 4096;
        const fragments::Joined j = fragments::JoinPhoto(card, r);
        std::set<std::uint32_t> seen;
        for (std::uint32_t c : j.Clusters)
            if (c < 2 || c > last || !seen.insert(c).second)
                std::abort();
        if (j.Bytes.size() > j.Clusters.size() * cb)
            std::abort();
        if (j.Whole) {
            if (known >= 0 && j.Bytes.size() != static_cast<std::size_t>(known))
                std::abort();
            std::vector<std::uint8_t> read(j.Clusters.size() * cb);
            card.Read(j.Clusters, read.data());
            if (!j.Bytes.empty() && std::memcmp(read.data(), j.Bytes.data(), j.Bytes.size()) != 0)
                std::abort();
        }
    }
    return 0;
}
