// Photos in pieces. A deleted photo whose clusters interleave with another deleted photo's (both
// sets free) reads as a mix of both when the free clusters are taken in order. The search here
// finds where the photo's first piece ends and which free cluster goes on with it, by decoding
// across each candidate seam:
//
//   - An entropy walk of the photo's coded data (baseline JPEG: Huffman codes, coefficient runs,
//     DC range, restart marker order, end-of-image position) finds where the data stops being
//     consistent. A wrong cluster often walks for a while before that shows, so the cluster
//     boundaries before the one where it showed are tried as well.
//   - Candidates for the next piece: the free clusters after the boundary within a bounded gap,
//     and the clusters other deleted entries name. Each is walked from the state the walk had at
//     the seam: the one that walks furthest without an inconsistency wins, and among those the one
//     whose blocks continue the row of blocks above them best (smallest difference of the blocks'
//     mean brightness across the seam). Where the photo has restart markers, a candidate whose
//     first marker is not the next one in sequence is dropped without walking it.
//   - A continuation is taken from the gap only where it continues the rows above about as well as
//     the photo's own cluster boundaries do (the median of their differences). Else, at the
//     boundaries right before the break, the usable clusters past the gap join the candidates:
//     another deleted photo's run, free like the photo's, may lie between two pieces, and the
//     camera's next piece begins after it. Each of those is probed by a walk over its first bytes
//     from the seam; those that walk on and continue the rows above best are walked in full
//     (so too at the earliest boundary far before the break where the blocks jumped, right after
//     its own gap: a piece in a hole in the middle of another photo's run is followed by the next
//     one past the rest of that run). Where that finds nothing either, the gap's best is taken
//     after all.
//   - The next candidate is the greedy one (the next free cluster) unless another wins: a photo in
//     one piece costs one walk and nothing else. Where the greedy one walks as far as the winner
//     without a jump it holds its place; where it continues the rows worse than the winner by more
//     than the photo's typical boundary, that boundary is tried again once no boundary took a
//     seam (the greedy run broke further on), before the clusters past the gap.
//   - Where the entry's size is known (or the photo's thumbnail checks the join), boundaries far
//     before the break where the blocks jump are tried too, but only after the boundaries right
//     before it found nothing: the size is more to go on, never a reason to choose otherwise
//     where the search without it finds a seam. A jump is measured against a low quantile of the
//     boundaries since the last seam, or against the first piece's own where that quantile jumps
//     from them too (the whole stretch is another photo's data walked in this one's rows).
//   - A seam is never taken whose blocks jump far beyond the first piece's own boundaries, and a
//     photo joined to its end whose boundaries are typically far less continuous than its first
//     piece's is not taken (another photo's pieces, each decoding cleanly, still show so).
//   - A join that reaches no clean photo (no seam found, or the judgement refused it) is tried
//     again with one of its seams undone, the next-best choice taken there (JoinPhoto, bounded by
//     MaxJoins, MaxUndoWalks and MaxSeamWalks). A join that tries the boundaries far before each
//     break first (pieces alternating with another photo's, whose walk goes on through the
//     other's pieces without a break) comes before the others where the size is known or the
//     thumbnail checks the join, and right after the first where neither does.
//
// The joined bytes still have to pass the photo judgement (JoinRequest::Accept: JudgePhoto and the
// Exif thumbnail in the scans, where the thumbnail shows the rows of the photo's first piece)
// before they count as clean.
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
    // like one that finds no seam. Unset: every join that reaches the photo's end is taken.
    std::function<bool(const std::vector<std::uint8_t>&, const JoinFacts&)> Accept;
};

// Reads the photo that starts in First from the source's candidate clusters, following it across
// seams. The greedy run (candidates in order) is read first; seams are searched only where its
// walk breaks. Bytes are only read.
Joined JoinPhoto(ClusterSource& source, const JoinRequest& request);

} // namespace fragments
} // namespace vellimar
