// The join of one photo in pieces: the greedy run, the seam search where its walk breaks, and what
// one join is told of the joins before it. JoinPhoto (FragmentJoin.cpp) runs the joins; the seam
// search's candidates and walks are in FragmentSeams.cpp.
#pragma once

#include "formats/jpeg/EntropyWalk.h"
#include "formats/jpeg/Fragments.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellimar::fragments {

// A seam the join took: the boundary, the cluster it went on with, and whether the choice was
// plain (the next free cluster broke first and the winner continues the rows above about as well
// as the photo's own boundaries do) or a closer call, the first to be undone.
struct SeamChoice {
    std::size_t Boundary = 0;
    std::uint32_t Cluster = 0; // 0 where a join is barred from the boundary whatever the cluster
    bool Plain = false;
};

// What a join is told of the joins before it: the seams to take as they were taken (each where
// its break shows again, the walk being the same), and at the seam after them the choices it may
// not take again.
struct JoinPath {
    std::vector<SeamChoice> Taken;
    std::vector<SeamChoice> Barred;
    // The boundaries far before a break where the blocks jumped are tried before those right
    // before it (a photo whose pieces alternate with another's, its walk going on through the
    // other's pieces without a break).
    bool JumpsFirst = false;
};

class Joiner {
public:
    Joiner(ClusterSource& source, const JoinRequest& request, const JoinPath& path, int walkLimit)
        : src_(source), r_(request), path_(path), walkLimit_(walkLimit)
    {
        cb_ = source.ClusterBytes();
        last_ = source.LastCluster();
        const std::int64_t bound = r_.Size > 0 ? std::min(r_.Size, r_.MaxBytes) : r_.MaxBytes;
        need_ = static_cast<std::size_t>((bound + static_cast<std::int64_t>(cb_) - 1) / static_cast<std::int64_t>(cb_));
        // Whole clusters up to the bound; a cluster larger than it is walked only that far.
        window_ = std::min(std::max(cb_, MinWindowBytes), std::max(r_.WindowBytes, MinWindowBytes));
        part_ = std::min(cb_, window_);
        chunk_ = std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(cb_, 1));
    }

    Joined Run();
    // The seams this join took, in order.
    const std::vector<SeamChoice>& Seams() const { return seams_; }
    const JoinFacts& Facts() const { return facts_; }
    // Whether a seam search met boundaries far before its break where the blocks jumped.
    bool FarSeen() const { return farSeen_; }

private:
    bool Usable(std::int64_t c, const std::unordered_set<std::uint32_t>& exclude) const
    {
        return c >= 2 && c <= last_ && src_.IsCandidate(c) && exclude.count(static_cast<std::uint32_t>(c)) == 0;
    }

    // The next usable cluster after `after` that is not in `also`, or 0.
    std::uint32_t NextUsable(std::int64_t after, const std::unordered_set<std::uint32_t>& exclude,
                             const ClusterList& also = {}) const
    {
        for (std::int64_t c = after + 1; c <= last_; ++c)
            if (Usable(c, exclude) && std::find(also.begin(), also.end(), c) == also.end())
                return static_cast<std::uint32_t>(c);
        return 0;
    }

    bool Read(const ClusterList& clusters, std::vector<std::uint8_t>& out, std::size_t at)
    {
        out.resize(at + clusters.size() * cb_);
        return clusters.empty() || src_.Read(clusters, out.data() + at);
    }

    // Adds up to `count` greedy clusters after the last one; false when none could be added.
    bool Extend(std::size_t count)
    {
        ClusterList add;
        std::int64_t c = assembly_.back();
        while (add.size() < count && assembly_.size() + add.size() < need_) {
            c = NextUsable(c, inAssembly_);
            if (c == 0)
                break;
            add.push_back(static_cast<std::uint32_t>(c));
        }
        if (add.empty() || !Read(add, bytes_, bytes_.size())) {
            bytes_.resize(assembly_.size() * cb_);
            return false;
        }
        for (std::uint32_t a : add) {
            assembly_.push_back(a);
            inAssembly_.insert(a);
        }
        return true;
    }

    bool FindSeam(std::size_t breakAt);
    // Cameras append previews after the main image, whole JPEG streams of their own, and the
    // entry's size covers them: the walk goes on with the one that starts at `at`, its header read
    // like the photo's, and seams are searched in it too. False when none starts there.
    bool StartPreview(std::size_t at);

    // A boundary tried as the seam: the walk's state at the last MCU start before it, and the bytes
    // from there to the boundary.
    struct Seam {
        WalkState From;
        std::size_t At = 0; // byte offset of the boundary in the photo
        std::vector<std::uint8_t> Tail;
    };
    // The candidate that walked furthest from a boundary, and the best continuation of the rows above.
    struct SeamBest {
        std::uint32_t Cluster = 0;
        std::size_t Distance = 0;
        double Diff = std::numeric_limits<double>::infinity();
        double DiffSum = 0;
        std::int64_t DiffCount = 0;
        ClusterList Window;
        std::vector<std::uint8_t> Bytes;
    };
    struct CandidateWalk {
        bool Beaten = false;   // stopped early: it cannot beat the best
        bool EndsHere = false; // the photo ends in it where it must
        std::size_t Distance = 0;
        double Diff = 0;
        double DiffSum = 0;
        std::int64_t DiffCount = 0;
    };
    enum class SeamOutcome { Joined, NotHere, Stop };

    // The boundaries to try for a break that showed in cluster `e` of the photo, in order: those
    // right before it (BackSteps of them: a wrong cluster often walks for a while before its
    // break shows), and in `jumps` those far before it where the blocks jumped.
    std::vector<std::size_t> SeamBoundaries(std::size_t e, std::vector<std::size_t>& jumps) const;
    bool SnapshotBefore(std::size_t b, WalkState& from) const;
    // The restart marker the continuation must bring first, or -1 when the photo has none.
    int ExpectedRestart(const WalkState& from, const std::vector<std::uint8_t>& tail) const;
    // The candidates for the piece after boundary b: the usable clusters after it within the gap
    // (the camera wrote the next piece to the next free cluster it had, and another photo's
    // pieces took some of those), then the clusters deleted entries name (the next piece may be
    // the first cluster of another deleted file's entry).
    ClusterList SeamCandidates(std::size_t b, const std::unordered_set<std::uint32_t>& prefix) const;
    // Whether a candidate whose first cluster holds `first` may go on after `tail`, before it is
    // walked: where the photo has restart markers, the candidate's first one must be the next in
    // sequence.
    bool MayContinue(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& tail, int expectRst) const;
    ClusterList CandidateWindow(std::uint32_t cand, std::size_t b, const std::unordered_set<std::uint32_t>& prefix) const;
    bool ReadWindow(const std::vector<std::uint8_t>& tail, const ClusterList& win, std::vector<std::uint8_t>& out);
    CandidateWalk WalkCandidate(const Seam& seam, const SeamBest& best, bool lastWindow,
                                const std::vector<std::uint8_t>& probeBytes);
    // Puts back the main walk's blocks in the rows a candidate walk wrote.
    void UndoGrid(std::int64_t fromMcu, std::int64_t toMcu);
    // The passes of a seam search: the gap's clusters, taken only where the best of them continues
    // the rows above about as well as the photo's own clusters do; then, at the boundaries right
    // before the break, the gap's clusters and those past it together; then the gap's clusters
    // whatever their continuity, where the first pass found them too unlike the rows above.
    // Held: a boundary where a candidate continued the rows above like the photo's own boundaries
    // and better than the greedy cluster, which held its place there for walking as far without a
    // jump (the first pass); tried again once no boundary took a seam, without the greedy's claim:
    // the greedy run broke further on, so it is not the photo's own throughout.
    // FarJump: the same as Far at a boundary far before the break, where a continuation is taken
    // only where it continues the rows above as in the first pass (the greedy run there is the
    // photo's own as often as not).
    enum class Pass { Near, Held, Far, FarJump, Any };
    SeamOutcome TryBoundary(std::size_t b, Pass pass);
    // The candidates at boundary b in a pass: SeamCandidates, and in the passes past the gap the
    // clusters ProbeFar kept for b.
    ClusterList PassCandidates(std::size_t b, Pass pass, const std::unordered_set<std::uint32_t>& prefix);
    // Whether an earlier join took cand at boundary b (or a seam there) and reached no clean photo.
    bool Barred(std::size_t b, std::uint32_t cand) const;
    // The typical difference across the photo's own cluster boundaries before boundary b (the
    // median), or -1 when fewer than three were measured. A continuation is measured against it:
    // the camera's own next piece continues the rows above about as well as its clusters do.
    double TypicalDiff(std::size_t b) const;
    // For each boundary in `bs`, the usable clusters past its gap (at most MaxFarClusters of them)
    // whose first ProbeBytes walk on from the seam and continue the rows above best, at most
    // MaxFarSurvivors, best first: another deleted photo's run may lie between a piece and the
    // next (all of it free), farther than the gap reaches. Each cluster is read once for all the
    // boundaries.
    void ProbeFar(const std::vector<std::size_t>& bs);
    // A boundary ProbeFar probes: its seam, and the clusters past its gap that walked on from it.
    struct FarSeam {
        std::size_t B = 0;
        Seam S;
        int ExpectRst = -1;
        std::int64_t After = 0; // its gap's last cluster: probed are the clusters after it
        std::int64_t Seen = 0;
        std::vector<std::pair<double, std::uint32_t>> Kept; // probe difference, cluster; worst on top
    };
    // Walks the first bytes of cluster x (`first`) on from f's seam, and keeps x among f's best
    // where it walks on (`probe`: room for the walked bytes).
    void ProbeFarCluster(FarSeam& f, std::uint32_t x, const std::vector<std::uint8_t>& first,
                         std::vector<std::uint8_t>& probe);
    // The seam at boundary b: the walk's state before it and the bytes from there; false when the
    // walk has no state there.
    bool MakeSeam(std::size_t b, Seam& seam) const;
    std::unordered_map<std::size_t, ClusterList> far_; // ProbeFar's answer, per boundary
    std::vector<std::size_t> unlike_; // boundaries whose best near candidate the first pass found unlike
    std::vector<std::size_t> held_;   // boundaries where the first pass let the greedy cluster hold its place
    // False when the continuation could not be read whole.
    bool TakeSeam(std::size_t b, const Seam& seam, const SeamBest& best, std::unordered_set<std::uint32_t> prefix,
                  bool plain);
    // Takes the seam an earlier join took at this point; false when it cannot be taken again.
    bool RetakeSeam(const SeamChoice& choice);

    // A candidate cluster's bytes as far as a window reaches (the whole cluster when it is smaller),
    // read once per seam search while the cache holds less than CacheBytes (candidates recur from
    // boundary to boundary). The pointer holds until the next call.
    const std::vector<std::uint8_t>* Cluster(std::uint32_t c)
    {
        auto it = cache_.find(c);
        if (it == cache_.end()) {
            if (cachedBytes_ + part_ > CacheBytes) {
                cache_.clear();
                cachedBytes_ = 0;
            }
            std::vector<std::uint8_t> bytes(part_);
            const bool read = part_ == cb_ ? src_.Read({c}, bytes.data()) : src_.ReadPart(c, part_, bytes.data());
            if (!read)
                bytes.clear();
            cachedBytes_ += bytes.size();
            it = cache_.emplace(c, std::move(bytes)).first;
        }
        return it->second.empty() ? nullptr : &it->second;
    }
    std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> cache_;
    std::size_t cachedBytes_ = 0;

    ClusterSource& src_;
    const JoinRequest& r_;
    std::size_t cb_ = 0;
    std::int64_t last_ = 0;
    std::size_t need_ = 0;
    std::size_t window_ = 0; // how far a candidate is walked past the seam
    std::size_t part_ = 0;   // bytes of a candidate cluster read: the cluster, or a window of it
    std::size_t chunk_ = 1;  // clusters read at once on the greedy run
    Frame frame_;
    std::vector<std::int32_t> grid_;
    std::vector<std::int32_t> gridBefore_; // the main walk's blocks while a seam is searched
    ClusterList assembly_;
    std::unordered_set<std::uint32_t> inAssembly_;
    std::vector<std::uint8_t> bytes_;
    BoundaryProbe boundaries_;
    McuSnapshots snaps_;
    WalkState state_;
    std::size_t lastSeam_ = 0;
    int pieces_ = 1;
    int walks_ = 0;
    const JoinPath& path_;
    int walkLimit_ = 0;
    std::vector<SeamChoice> seams_;
    JoinFacts facts_;
    bool farSeen_ = false;
    // The typical difference across the first piece's cluster boundaries (TypicalDiff at the first
    // break; -1 when too few were measured, -2 before the first break).
    double firstTypical_ = -2;
    // Whether a photo joined to its end is as continuous as its own first piece.
    bool Continuous() const;
    std::int64_t probes_ = 0; // far clusters probed in this join
    int streams_ = 1; // the main image and the previews after it walked so far
    bool stopped_ = false;
    JoinEnd end_ = JoinEnd::NoHeader; // why the join ended, when not at the photo's end
};

} // namespace vellimar::fragments
