// Photos in pieces. A deleted photo whose clusters interleave with another deleted photo's (both
// sets free) reads as a mix of both when the free clusters are taken in order. The join here finds
// where the photo's first piece ends and which free cluster goes on with it, by walking the coded
// data across each candidate seam (FragmentJoin.cpp, FragmentSeams.cpp: each step says why it is
// taken as it is), and bounds its work by the constants below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vellimar {

// Cluster numbers, in order.
using ClusterList = std::vector<std::uint32_t>;

namespace fragments {

// Where the join reads a photo's clusters: the scan hands it the card's clusters as a source, so
// that the join knows nothing of file systems.
class ClusterSource {
public:
    virtual ~ClusterSource() = default;
    virtual std::size_t ClusterBytes() const = 0;
    // The last cluster number that lies on the medium (clusters are numbered from 2).
    virtual std::int64_t LastCluster() const = 0;
    // Whether the cluster may hold a piece of the photo: free, and given to no other photo.
    virtual bool IsCandidate(std::int64_t cluster) const = 0;
    // Reads the clusters, in order, into out (clusters.size() * ClusterBytes() bytes).
    virtual bool Read(const ClusterList& clusters, std::uint8_t* out) = 0;
    // Reads the first `count` bytes of a cluster (count <= ClusterBytes()).
    virtual bool ReadPart(std::uint32_t cluster, std::size_t count, std::uint8_t* out) = 0;
};

// Bounds on the work for one photo.
constexpr int MaxPieces = 256;             // pieces joined (seams found + 1)
constexpr int MaxSeamWalks = 40000;        // candidate walks across seams for one photo, over all its joins
// Joins tried for one photo: the first, and where it reaches no clean photo, joins with one of
// its seams undone (the next-best choice at its boundary, or a seam at another boundary), and
// theirs in turn, each read again from the photo's start.
constexpr int MaxJoins = 16;
// Candidate walks the joins with a seam undone may spend together (a photo no join brings back
// costs at most this much more than its first join).
constexpr int MaxUndoWalks = 12000;
constexpr std::int64_t BackSteps = 16;     // boundaries tried before the cluster where a break showed
constexpr std::int64_t GapClusters = 64;   // free clusters after a boundary tried as its continuation
constexpr std::size_t MaxNamedCandidates = 64; // clusters named by deleted entries tried at a seam
// Past the gap: where the boundaries right before a break (FarBackSteps of them) find no
// continuation among the gap's clusters, the next MaxFarClusters usable clusters are probed, each by
// a walk over its first ProbeBytes from the seam; at most MaxFarSurvivors of those that walk on
// are walked as candidates, and at most MaxFarProbes clusters are probed in one join (of at most
// MaxJoins for a photo). The same for the earliest boundary far before the break where the blocks
// jumped.
constexpr std::size_t FarBackSteps = 3;
constexpr std::int64_t MaxFarClusters = 8192;
constexpr std::size_t ProbeBytes = 1024;
constexpr std::size_t MaxFarSurvivors = 64;
constexpr std::int64_t MaxFarProbes = 65536;
constexpr int MaxPreviews = 4;            // previews after the main image followed
constexpr double JumpFactor = 3.0;        // a boundary whose blocks jump this much over the typical one is tried
// Measured against the typical difference across the first piece's own cluster boundaries: no seam
// is taken whose first row of blocks differs from the rows above more than SeamJumpLimit times it,
// and a photo joined to its end whose boundaries differ typically (their median) more than
// ContinuityFactor times it holds pieces that are not its own and is not taken.
constexpr double SeamJumpLimit = 8.0;
constexpr double ContinuityFactor = 2.0;
constexpr std::size_t MaxJumpBoundaries = 16; // such boundaries tried before the break's window
constexpr std::size_t MinWindowBytes = 4096; // a candidate is walked this far past the seam (at least one cluster)
// Memory: a candidate is read only as far as its walk goes, at most MaxWindowBytes past the seam (a
// large exFAT cluster, up to 32 MiB, is read only that far), and the candidates' bytes kept for
// one seam search stay below CacheBytes. Beside them the join holds the photo's own bytes (at most
// MaxBytes and a cluster) and two grids of its blocks' brightness (at most 16 MiB each).
constexpr std::size_t MaxWindowBytes = 256 << 10;
constexpr std::size_t CacheBytes = 4 << 20;

// What the entropy walk of one buffer found.
enum class WalkStatus {
    End,         // the last block and the end-of-image marker: Length is the photo's length
    Broken,      // the data stopped being consistent; At is where it showed
    NeedMore,    // the buffer ended inside the coded data
    Unsupported, // not a photo this walk reads (progressive, several scans, 12-bit, no header)
};

struct WalkResult {
    WalkStatus Status = WalkStatus::Unsupported;
    std::size_t At = 0; // End: length through EOI; Broken: offset of the inconsistency; NeedMore: bytes used
};

// Walks the photo in data[0, size) from its start-of-image marker (for tests and the bench).
WalkResult WalkPhoto(const std::uint8_t* data, std::size_t size);

// Why a join ended: the photo's end reached, or what stopped the search before it.
enum class JoinEnd {
    Whole,      // the walk reached the photo's end
    NoHeader,   // the header cluster holds no photo the walk reads
    NoSeam,     // the data broke and no candidate went on from any boundary tried
    Bound,      // the bound on pieces or on candidate walks was reached
    Stopped,    // KeepGoing asked to stop
    ReadFailed, // a cluster could not be read
    Rejected,   // joins reached the photo's end, but Accept refused each of them
};

struct Joined {
    bool Whole = false;
    JoinEnd End = JoinEnd::NoHeader;       // the walk reached the photo's end (at `size` when a size was given)
    bool Walkable = false;    // the photo's header was read (the walk could judge its data)
    ClusterList Clusters;     // in photo order; the first join's clusters when not Whole
    std::vector<std::uint8_t> Bytes; // when Whole, Clusters' bytes cut to the photo's length; else empty
    int Pieces = 1;
    int SeamWalks = 0;        // candidate walks spent, over all joins
    int Joins = 1;            // joins tried (the first, and those with an earlier seam undone)
};

// What the judgement of a joined photo is told of the join.
struct JoinFacts {
    // The share of the main image's rows of blocks before its first seam: the rows the photo's own
    // first piece gave (1 where the main image has no seam).
    double OwnRows = 1;
};

struct JoinRequest {
    std::uint32_t First = 0;        // the photo's header cluster
    std::int64_t Size = -1;         // the file's size when a directory entry gives it, else -1
    // Without a Size: whether Accept checks a joined photo against more than its decode (a
    // thumbnail the camera wrote), so that seams far before a break may be tried as with a Size.
    bool EndChecked = false;
    std::int64_t MaxBytes = 64LL << 20; // bound on a photo's length
    std::size_t WindowBytes = MaxWindowBytes; // bound on a candidate's walk past the seam
    int MaxWalks = MaxSeamWalks;                 // bound on the candidate walks
    const std::vector<std::uint32_t>* Named = nullptr;  // first clusters of deleted entries
    std::function<bool()> KeepGoing;                    // false stops the search (a Stop asked for)
    // The judgement a joined photo must pass (a clean decode, say); a join it refuses is undone
    // like one that finds no seam. Unset: every join that reaches the photo's end is taken. The
    // scans judge it as any photo (JudgePhoto, and its previews to its end) and, where the Exif
    // thumbnail shows the rows of the photo's first piece, by the thumbnail too: the walk finds
    // where the data stays consistent, not that it is this photo's.
    std::function<bool(const std::vector<std::uint8_t>&, const JoinFacts&)> Accept;
};

// Reads the photo that starts in First from the source's candidate clusters, following it across
// seams. The greedy run (candidates in order) is read first; seams are searched only where its
// walk breaks. Bytes are only read.
Joined JoinPhoto(ClusterSource& source, const JoinRequest& request);

} // namespace fragments
} // namespace vellimar
