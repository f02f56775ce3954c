#include "formats/jpeg/FragmentJoiner.h"

#include <algorithm>
#include <deque>

namespace vellimar::fragments {

// The greedy run first: the photo's clusters in order, the next free one after each, walked as they
// are read. A seam is searched only where that walk breaks (or ends where the entry's size says it
// does not), so that a photo in one piece costs one walk and nothing else.
Joined Joiner::Run()
{
    Joined out;
    if (cb_ == 0 || need_ == 0 || r_.First < 2 || static_cast<std::int64_t>(r_.First) > last_)
        return out;
    assembly_ = {r_.First};
    inAssembly_ = {r_.First};
    if (!Read(assembly_, bytes_, 0))
        return out;
    const std::size_t chunk = chunk_;

    HeaderStatus h;
    while ((h = ParseHeader(bytes_.data(), bytes_.size(), frame_)) == HeaderStatus::NeedMore)
        if (!Extend(chunk))
            break;
    auto give = [&](bool whole, std::size_t length) {
        out.Whole = whole;
        out.End = whole ? JoinEnd::Whole : end_;
        out.Clusters = assembly_;
        if (whole) {
            out.Clusters.resize((length + cb_ - 1) / cb_);
            bytes_.resize(length);
        }
        out.Bytes = std::move(bytes_);
        out.Pieces = pieces_;
        out.SeamWalks = walks_;
        return out;
    };
    if (h != HeaderStatus::Ok)
        return give(false, 0);
    out.Walkable = true;
    end_ = JoinEnd::NoSeam;
    grid_.assign(static_cast<std::size_t>(frame_.GridWidth) * static_cast<std::size_t>(frame_.GridHeight), 0);
    boundaries_.ClusterBits = cb_ * 8;
    snaps_.ClusterBytes = cb_;
    state_ = StartState(frame_);

    for (;;) {
        if (r_.KeepGoing && !r_.KeepGoing()) {
            end_ = JoinEnd::Stopped;
            return give(false, 0);
        }
        const bool final = assembly_.size() >= need_;
        const WalkResult res =
            WalkCoded(frame_, grid_, state_, bytes_.data(), bytes_.size(), final, &snaps_, nullptr, &boundaries_);
        std::size_t breakAt = 0;
        if (res.Status == WalkStatus::NeedMore) {
            if (Extend(chunk))
                continue;
            // Nothing more to read: walk the rest as the end of the data.
            need_ = assembly_.size();
            continue;
        }
        if (res.Status == WalkStatus::End) {
            if (r_.Size < 0 || res.At == static_cast<std::size_t>(r_.Size)) {
                if (!Continuous()) {
                    end_ = JoinEnd::Rejected;
                    return give(false, 0);
                }
                return give(true, res.At);
            }
            if (res.At < static_cast<std::size_t>(r_.Size) && StartPreview(res.At))
                continue;
            breakAt = res.At; // the end of the photo is not where its entry says
        } else {
            breakAt = res.At;
        }
        if (!FindSeam(breakAt))
            return give(false, 0);
    }
}

bool Joiner::StartPreview(std::size_t at)
{
    if (streams_ > MaxPreviews)
        return false;
    Frame preview;
    HeaderStatus h;
    while ((h = ParseHeader(bytes_.data() + at, bytes_.size() - at, preview)) == HeaderStatus::NeedMore)
        if (!Extend(chunk_))
            break;
    if (h != HeaderStatus::Ok)
        return false;
    preview.ScanStart += at;
    frame_ = preview;
    grid_.assign(static_cast<std::size_t>(frame_.GridWidth) * static_cast<std::size_t>(frame_.GridHeight), 0);
    state_ = StartState(frame_);
    // The main image's walk states are not the preview's: a seam is searched from the preview's own.
    std::fill(snaps_.Set.begin(), snaps_.Set.end(), false);
    ++streams_;
    return true;
}

// The seam search for a break at byte breakAt: the boundaries right before it with the gap's
// clusters; where no continuation there continues the rows above like the photo's own boundaries,
// the boundaries where the greedy cluster held its place, then those right before the break with
// the clusters past the gap too (another deleted photo's run, free like this one's, may lie
// between two pieces, and the camera's next piece begins after it); then the gap's best whatever
// its continuity. Only after all of those, the boundaries far before the break where the blocks
// jumped, where the entry's size or the thumbnail will check the join (before all of them in the
// join that tries those first).
bool Joiner::FindSeam(std::size_t breakAt)
{
    if (stopped_ || pieces_ >= MaxPieces) {
        end_ = stopped_ ? JoinEnd::Stopped : JoinEnd::Bound;
        return false;
    }
    if (seams_.size() < path_.Taken.size())
        return RetakeSeam(path_.Taken[seams_.size()]);
    // The cluster of the first byte the walk had not taken when the break showed.
    // A marker split by the seam shows as a break at its first byte, the last of the cluster before.
    const std::size_t e = (breakAt + 1) / cb_;
    if (firstTypical_ == -2)
        firstTypical_ = TypicalDiff(e);
    // Candidate walks write their blocks' brightness over the main walk's; each is undone after it,
    // so the rows above the next seam are the photo's own.
    gridBefore_ = grid_;
    cache_.clear();
    cachedBytes_ = 0;
    std::vector<std::size_t> jumps;
    const std::vector<std::size_t> tries = SeamBoundaries(e, jumps);
    farSeen_ = farSeen_ || !jumps.empty();
    // Those far before it only where the entry's size or the photo's thumbnail will judge the
    // join, or in the join that tries them first (where neither does, it comes once the join
    // without them reached no clean photo): a boundary far before the break where the blocks jump
    // is as often an edge in the picture, and a photo joined there can decode cleanly to an end of
    // image that nothing else checks.
    if (r_.Size < 0 && !r_.EndChecked && !path_.JumpsFirst)
        jumps.clear();
    // The boundaries right before the break first, the gap's clusters then those past it; the
    // boundaries far before it where the blocks jumped only when those found nothing, so that the
    // entry's size or thumbnail (which alone allow them) never makes the search worse than
    // without it.
    std::vector<std::pair<std::size_t, Pass>> plan;
    // The earliest of the boundaries far before the break is tried with the clusters past its gap
    // too, before the later ones: the photo's next piece may lie past another photo's run there as
    // well, and the later ones lie in what followed it (a piece in a hole in the middle of another
    // photo's run is followed by the next one past the rest of that run).
    auto planJumps = [&] {
        for (std::size_t k = 0; k < jumps.size(); ++k) {
            plan.emplace_back(jumps[k], Pass::Near);
            if (k == 0)
                plan.emplace_back(jumps[k], Pass::FarJump);
        }
    };
    if (path_.JumpsFirst) {
        planJumps();
        jumps.clear();
    }
    for (const std::size_t b : tries)
        plan.emplace_back(b, Pass::Near);
    std::vector<std::size_t> farTries;
    for (std::size_t b = e + 1; b-- > 0 && b + FarBackSteps > e;)
        if (std::find(tries.begin(), tries.end(), b) != tries.end()) {
            plan.emplace_back(b, Pass::Far);
            farTries.push_back(b);
        }
    far_.clear();
    for (int stage = 0; stage < 2; ++stage) {
        if (stage == 1) {
            plan.clear();
            planJumps();
        }
        unlike_.clear();
        held_.clear();
        for (std::size_t k = 0; k < plan.size(); ++k) {
            // The clusters past the gap are probed once for the boundaries right before the break
            // together, and once for the one far before it.
            const bool far = plan[k].second == Pass::Far || plan[k].second == Pass::FarJump;
            if (far && far_.count(plan[k].first) == 0) {
                const bool near = std::find(farTries.begin(), farTries.end(), plan[k].first) != farTries.end();
                const std::vector<std::size_t> probe = near ? farTries : std::vector<std::size_t>{plan[k].first};
                ProbeFar(probe);
                for (const std::size_t b : probe)
                    far_[b]; // probed, even where nothing walked on
            }
            const SeamOutcome outcome = TryBoundary(plan[k].first, plan[k].second);
            if (outcome == SeamOutcome::Joined)
                return true;
            if (outcome == SeamOutcome::Stop)
                return false;
            // After the first pass's last boundary, before the clusters past the gap: the
            // boundaries where the greedy cluster held its place, earliest first.
            if (plan[k].second == Pass::Near && (k + 1 == plan.size() || plan[k + 1].second != Pass::Near)) {
                std::size_t at = k + 1;
                for (const std::size_t b : held_)
                    plan.emplace(plan.begin() + static_cast<std::ptrdiff_t>(at++), b, Pass::Held);
                held_.clear();
            }
            if (k + 1 == plan.size() && plan[k].second != Pass::Any)
                for (const std::size_t b : unlike_)
                    plan.emplace_back(b, Pass::Any);
        }
    }
    return false;
}

// A photo joined to its end whose boundaries are typically (their median) far less continuous than
// its first piece's is not taken.
bool Joiner::Continuous() const
{
    // Another photo's pieces taken into this one, each decoding cleanly at their seams, still
    // show: the rows after their boundaries continue the rows above far worse than the camera's
    // photo does across its own. A photo in one piece, or whose first piece showed too few
    // boundaries to measure, is not judged so.
    if (seams_.empty() || firstTypical_ < 0)
        return true;
    std::vector<double> seen;
    for (std::size_t j = 1; j < boundaries_.Count.size(); ++j)
        if (boundaries_.Diff(j) >= 0)
            seen.push_back(boundaries_.Diff(j));
    if (seen.empty())
        return true;
    std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 2), seen.end());
    return seen[seen.size() / 2] <= ContinuityFactor * firstTypical_ + 8;
}

double Joiner::TypicalDiff(std::size_t b) const
{
    std::vector<double> seen;
    for (std::size_t j = 1; j < b && j < boundaries_.Count.size(); ++j)
        if (boundaries_.Diff(j) >= 0)
            seen.push_back(boundaries_.Diff(j));
    if (seen.size() < 3)
        return -1;
    std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 2), seen.end());
    return seen[seen.size() / 2];
}

// A jump is measured against a low quantile of the boundaries since the last seam, or against the
// first piece's own where that quantile jumps from them too (the whole stretch is another photo's
// data walked in this one's rows).
std::vector<std::size_t> Joiner::SeamBoundaries(std::size_t e, std::vector<std::size_t>& jumps) const
{
    const std::size_t firstData = frame_.ScanStart / cb_ + 1; // a seam lies after the header's cluster
    const std::size_t from = std::max<std::size_t>({lastSeam_ + 1, firstData, 1});
    std::size_t lo = from;
    if (e >= static_cast<std::size_t>(BackSteps) && e - static_cast<std::size_t>(BackSteps) > lo)
        lo = e - static_cast<std::size_t>(BackSteps);
    // Boundaries are tried from the earliest allowed on: before the seam the greedy cluster wins (it
    // is the photo's own), at the seam another one does.
    // Before that window, the boundaries where the blocks jumped: the data after a seam may walk on
    // without a break for a long way.
    std::vector<std::size_t> tries;
    std::vector<double> seen;
    for (std::size_t j = from; j < lo && j < e; ++j)
        if (boundaries_.Diff(j) >= 0)
            seen.push_back(boundaries_.Diff(j));
    if (seen.size() >= 3) {
        // A low quantile: behind a seam missed for long, most boundaries jump.
        std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen.size() / 5), seen.end());
        double typical = seen[seen.size() / 5];
        // Where even that jumps from the first piece's own boundaries, the stretch since the last
        // seam is hardly the photo's (another photo's data walked in this one's rows of blocks):
        // the first piece's boundaries measure it.
        if (firstTypical_ >= 0 && typical > JumpFactor * firstTypical_ + 8)
            typical = firstTypical_;
        for (std::size_t j = from; j < lo && j < e; ++j)
            if (boundaries_.Diff(j) > JumpFactor * typical + 8 && jumps.size() < MaxJumpBoundaries)
                jumps.push_back(j);
    }
    for (std::size_t b = lo; b <= e && b <= assembly_.size(); ++b)
        tries.push_back(b);
    return tries;
}

namespace {

// The joins that each undo one of the seams a join took past those its path told it to take: the
// closer calls first from the earliest on, then the plain ones from the last back.
void QueueUndoJoins(const JoinPath& path, const std::vector<SeamChoice>& seams, std::deque<JoinPath>& paths)
{
    const std::size_t from = path.Taken.size();
    std::vector<std::size_t> order;
    for (std::size_t k = from; k < seams.size(); ++k)
        if (!seams[k].Plain)
            order.push_back(k);
    for (std::size_t k = seams.size(); k-- > from;)
        if (seams[k].Plain)
            order.push_back(k);
    // Each seam undone twice: its next-best choice at the same boundary, and a seam at another
    // boundary (where the walk had gone on through another photo's piece without a break).
    for (const std::size_t k : order)
        for (const bool boundary : {false, true}) {
            JoinPath next;
            next.Taken.assign(seams.begin(), seams.begin() + static_cast<std::ptrdiff_t>(k));
            if (k == from)
                next.Barred = path.Barred; // the choices barred at this seam stay barred
            next.Barred.push_back(seams[k]);
            if (boundary)
                next.Barred.push_back({seams[k].Boundary, 0, false});
            paths.push_back(std::move(next));
        }
}

} // namespace

Joined JoinPhoto(ClusterSource& source, const JoinRequest& request)
{
    // A join takes the best candidate at every seam. Where the entry's size or the photo's
    // thumbnail checks a join, a join that tries the boundaries far before each break first comes
    // before it (pieces alternating with another photo's are found so at once); where neither
    // does, it comes after it: the boundaries far before a break are then tried only once the
    // join without them reached no clean photo, and its photo is judged as any other (a clean
    // decode to its end, continuous across its boundaries as its first piece is). Where neither
    // reaches a clean photo, a seam they took may have been wrong (the data of another photo, or
    // of this one's later piece, walks on for a window and breaks further on): joins follow with one of its
    // seams undone, the closer calls first from the earliest on, then the plain ones from the
    // last back; each goes on past that seam with its next-best choice there, or with a seam at
    // another boundary. Joins that fail so are undone in turn, up to MaxJoins joins, MaxUndoWalks
    // candidate walks for the joins with a seam undone and MaxWalks for the photo. The seams of
    // the join that tried the far boundaries first are not undone.
    std::deque<JoinPath> paths(1);
    const bool checked = request.Size >= 0 || request.EndChecked;
    if (checked)
        paths.push_front(JoinPath{{}, {}, true});
    bool farLater = !checked; // the join that tries the far boundaries first is still to come
    Joined first;
    bool haveFirst = false, bounded = false;
    std::size_t roots = paths.size();
    int walks = 0, joins = 0, undoWalks = 0;
    while (!paths.empty()) {
        const bool undoing = static_cast<std::size_t>(joins) >= roots;
        if (joins >= MaxJoins || walks >= request.MaxWalks || (undoing && undoWalks >= MaxUndoWalks)) {
            bounded = true;
            break;
        }
        const JoinPath path = std::move(paths.front());
        paths.pop_front();
        int limit = request.MaxWalks - walks;
        if (undoing)
            limit = std::min(limit, MaxUndoWalks - undoWalks);
        Joiner j(source, request, path, limit);
        Joined out = j.Run();
        ++joins;
        walks += out.SeamWalks;
        if (undoing)
            undoWalks += out.SeamWalks;
        if (out.Whole && (!request.Accept || request.Accept(out.Bytes, j.Facts()))) {
            out.SeamWalks = walks;
            out.Joins = joins;
            return out;
        }
        if (out.Whole) {
            out.Whole = false;
            out.End = JoinEnd::Rejected;
        }
        const JoinEnd end = out.End;
        if (!haveFirst) {
            first = std::move(out);
            first.Bytes = {}; // not a photo: only its clusters and why it ended are kept
            haveFirst = true;
        }
        if (end == JoinEnd::Stopped || end == JoinEnd::ReadFailed || end == JoinEnd::NoHeader) {
            first.End = end;
            break;
        }
        if (end == JoinEnd::Bound) {
            bounded = true;
            break;
        }
        // The seams this join took past those it was told to take, each to be undone (the join
        // that tried the far boundaries first is one try more, whose seams are not undone).
        if (path.JumpsFirst)
            continue;
        // Unchecked, it comes next, where the first join met such boundaries (else it would be the same).
        if (farLater) {
            farLater = false;
            if (j.FarSeen()) {
                paths.push_front(JoinPath{{}, {}, true});
                ++roots;
            }
        }
        QueueUndoJoins(path, j.Seams(), paths);
    }
    // Why the first join ended, unless the bounds ended the joins after it.
    first.SeamWalks = walks;
    first.Joins = joins;
    if (bounded)
        first.End = JoinEnd::Bound;
    return first;
}

} // namespace vellimar::fragments
