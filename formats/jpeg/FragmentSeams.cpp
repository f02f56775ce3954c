#include "formats/jpeg/FragmentJoiner.h"
#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <limits>

namespace vellimar::fragments {

bool Joiner::SnapshotBefore(std::size_t b, WalkState& from) const
{
    if (snaps_.States.empty())
        return false;
    std::size_t j = std::min(b, snaps_.States.size() - 1);
    while (j > 0 && !snaps_.Set[j])
        --j;
    if (!snaps_.Set[j] || snaps_.States[j].Pos > b * cb_)
        return false;
    from = snaps_.States[j];
    return true;
}

int Joiner::ExpectedRestart(const WalkState& from, const std::vector<std::uint8_t>& tail) const
{
    if (frame_.RestartInterval <= 0)
        return -1;
    int expect = from.NextRst;
    for (std::size_t i = 0; i + 1 < tail.size(); ++i)
        if (tail[i] == jpeg::MarkerByte && jpeg::IsRst(tail[i + 1]))
            expect = (jpeg::RstNumber(tail[i + 1]) + 1) & 7;
    return expect;
}

ClusterList Joiner::SeamCandidates(std::size_t b, const std::unordered_set<std::uint32_t>& prefix) const
{
    ClusterList candidates;
    std::unordered_set<std::uint32_t> listed;
    std::int64_t c = assembly_[b - 1];
    for (std::int64_t g = 0; g < GapClusters; ++g) {
        c = NextUsable(c, prefix);
        if (c == 0)
            break;
        candidates.push_back(static_cast<std::uint32_t>(c));
        listed.insert(static_cast<std::uint32_t>(c));
    }
    if (r_.Named) {
        std::size_t named = 0;
        for (std::uint32_t n : *r_.Named) {
            if (named >= MaxNamedCandidates)
                break;
            if (listed.count(n) || !Usable(n, prefix))
                continue;
            candidates.push_back(n);
            listed.insert(n);
            ++named;
        }
    }
    return candidates;
}

bool Joiner::MayContinue(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& tail,
                         int expectRst) const
{
    // Another photo's start is not a continuation.
    if (jpeg::StartsStream(first.data(), first.size()))
        return false;
    // Nor is a cluster that begins with ProbeBytes of zeros: never written since the card was
    // erased (coded data that long without a one bit is no camera's). Zeros walk on as flat
    // blocks, so this saves walking every empty cluster of a card.
    const std::size_t look = std::min(first.size(), ProbeBytes);
    if (std::all_of(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(look),
                    [](std::uint8_t v) { return v == 0; }))
        return false;
    if (expectRst < 0)
        return true;
    int seen = -1;
    // A marker whose 0xFF ends the piece before continues in the candidate's first byte.
    if (!tail.empty() && tail.back() == jpeg::MarkerByte && first[0] != jpeg::Stuffed)
        seen = jpeg::IsRst(first[0]) ? jpeg::RstNumber(first[0]) : 8;
    for (std::size_t i = 0; i + 1 < first.size() && seen < 0; ++i)
        if (first[i] == jpeg::MarkerByte && jpeg::IsRst(first[i + 1]))
            seen = jpeg::RstNumber(first[i + 1]);
    return seen < 0 || seen == expectRst;
}

ClusterList Joiner::CandidateWindow(std::uint32_t cand, std::size_t b,
                                    const std::unordered_set<std::uint32_t>& prefix) const
{
    ClusterList win{cand};
    std::int64_t w = cand;
    while (win.size() * cb_ < window_ && b + win.size() < need_) {
        w = NextUsable(w, prefix, win);
        if (w == 0)
            break;
        win.push_back(static_cast<std::uint32_t>(w));
    }
    return win;
}

bool Joiner::ReadWindow(const std::vector<std::uint8_t>& tail, const ClusterList& win, std::vector<std::uint8_t>& out)
{
    out.assign(tail.begin(), tail.end());
    for (std::uint32_t x : win) {
        const std::vector<std::uint8_t>* xb = Cluster(x);
        if (!xb)
            return false;
        out.insert(out.end(), xb->begin(), xb->end());
    }
    return true;
}

void Joiner::UndoGrid(std::int64_t fromMcu, std::int64_t toMcu)
{
    const std::int64_t v = frame_.Comps[0].V;
    const std::int64_t r0 = fromMcu / frame_.McusPerRow * v;
    const std::int64_t r1 = std::min<std::int64_t>(frame_.GridHeight, (toMcu / frame_.McusPerRow + 1) * v);
    if (r1 > r0)
        std::copy(gridBefore_.begin() + r0 * frame_.GridWidth, gridBefore_.begin() + r1 * frame_.GridWidth,
                  grid_.begin() + r0 * frame_.GridWidth);
}

Joiner::CandidateWalk Joiner::WalkCandidate(const Seam& seam, const SeamBest& best, bool lastWindow,
                                            const std::vector<std::uint8_t>& probeBytes)
{
    const std::size_t tail = seam.Tail.size();
    WalkState st = seam.From;
    st.Pos = 0;
    SeamProbe probe;
    probe.SeamBit = tail * 8;
    // Once the best so far has walked the whole window, a candidate that does not reach
    // the photo's end in this window can at most tie its distance, and then needs a smaller
    // difference across the seam. Every block adds a difference of zero or more, and a
    // row holds at most McusPerRow * H of them: once the sum so far, over that many, is
    // not below the best's difference, the rest of the walk cannot change the outcome.
    // The photo cannot end in the window when its entry's size lies beyond it.
    const std::size_t span = probeBytes.size() - tail;
    if (best.Cluster != 0 && best.Distance >= span && best.DiffCount > 0) {
        probe.StopSum = best.DiffSum * static_cast<double>(frame_.McusPerRow) * frame_.Comps[0].H;
        probe.StopScale = static_cast<double>(best.DiffCount);
        probe.EndMayCome = r_.Size < 0 || lastWindow;
    }
    ++walks_;
    const WalkResult res =
        WalkCoded(frame_, grid_, st, probeBytes.data(), probeBytes.size(), lastWindow, nullptr, &probe);
    UndoGrid(seam.From.Mcu, st.Mcu);
    CandidateWalk out;
    out.Beaten = probe.Beaten;
    if (res.Status == WalkStatus::NeedMore) {
        out.Distance = span;
    } else if (res.Status == WalkStatus::End) {
        const std::size_t length = seam.At + (res.At - tail);
        // A main image that ends where a preview starts goes on as far as the window shows.
        const bool previewFollows = r_.Size >= 0 && length < static_cast<std::size_t>(r_.Size) &&
                                    (res.At + 3 > probeBytes.size() ||
                                     jpeg::StartsStream(probeBytes.data() + res.At, probeBytes.size() - res.At));
        if (r_.Size < 0 || length == static_cast<std::size_t>(r_.Size))
            out.Distance = span + 1;
        else
            out.Distance = previewFollows ? span : res.At - tail;
    } else {
        out.Distance = res.At > tail ? res.At - tail : 0;
    }
    out.Distance = std::min(out.Distance, std::max(window_, span) + 1);
    out.Diff = probe.DiffCount > 0 ? probe.DiffSum / double(probe.DiffCount) : std::numeric_limits<double>::infinity();
    out.DiffSum = probe.DiffSum;
    out.DiffCount = probe.DiffCount;
    // The photo ends in this candidate, where it must: nothing can do better.
    out.EndsHere = res.Status == WalkStatus::End && out.Distance > span;
    return out;
}

bool Joiner::MakeSeam(std::size_t b, Seam& seam) const
{
    if (!SnapshotBefore(b, seam.From))
        return false;
    // The bit supply may have stopped at a marker whose 0xFF is the boundary's first byte (another
    // photo's header in the cluster after the piece) and supplied zero bits for it: that marker is
    // not the photo's. The state goes on from the bits its own bytes gave; the candidate's bytes
    // (or the tail's, where the marker's 0xFF is the piece's last byte) are read again.
    WalkState& from = seam.From;
    if (from.Marker >= 0) {
        from.Bits >>= from.PadBits;
        from.BitCount -= from.PadBits;
        from.PadBits = 0;
        from.Marker = -1;
    }
    seam.At = b * cb_;
    seam.Tail.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(seam.From.Pos),
                     bytes_.begin() + static_cast<std::ptrdiff_t>(seam.At));
    return true;
}

void Joiner::ProbeFarCluster(FarSeam& f, std::uint32_t x, const std::vector<std::uint8_t>& first,
                             std::vector<std::uint8_t>& probe)
{
    if (!MayContinue(first, f.S.Tail, f.ExpectRst))
        return;
    probe.assign(f.S.Tail.begin(), f.S.Tail.end());
    probe.insert(probe.end(), first.begin(), first.end());
    WalkState st = f.S.From;
    st.Pos = 0;
    SeamProbe measure;
    measure.SeamBit = f.S.Tail.size() * 8;
    const WalkResult res = WalkCoded(frame_, grid_, st, probe.data(), probe.size(), false, nullptr, &measure);
    UndoGrid(f.S.From.Mcu, st.Mcu);
    if (res.Status == WalkStatus::Broken)
        return;
    // Those that continue the rows above best are kept.
    const double diff =
        measure.DiffCount > 0 ? measure.DiffSum / double(measure.DiffCount) : std::numeric_limits<double>::max();
    if (f.Kept.size() < MaxFarSurvivors || diff < f.Kept.front().first) {
        f.Kept.emplace_back(diff, x);
        std::push_heap(f.Kept.begin(), f.Kept.end());
        if (f.Kept.size() > MaxFarSurvivors) {
            std::pop_heap(f.Kept.begin(), f.Kept.end());
            f.Kept.pop_back();
        }
    }
}

void Joiner::ProbeFar(const std::vector<std::size_t>& bs)
{
    std::vector<FarSeam> seams;
    std::size_t maxB = 0;
    for (const std::size_t b : bs)
        maxB = std::max(maxB, b);
    const std::unordered_set<std::uint32_t> prefix(assembly_.begin(),
                                                   assembly_.begin() + static_cast<std::ptrdiff_t>(maxB));
    std::int64_t from = 0;
    for (const std::size_t b : bs) {
        FarSeam f;
        f.B = b;
        if (b == 0 || !MakeSeam(b, f.S))
            continue;
        f.ExpectRst = ExpectedRestart(f.S.From, f.S.Tail);
        std::int64_t c = assembly_[b - 1];
        for (std::int64_t g = 0; g < GapClusters && c != 0; ++g)
            c = NextUsable(c, prefix);
        if (c == 0)
            continue;
        f.After = c;
        from = seams.empty() ? c : std::min(from, c);
        seams.push_back(std::move(f));
    }
    if (seams.empty())
        return;
    // Small clusters are read whole, a batch of them at once; larger ones only their first bytes.
    const bool whole = cb_ <= 8192;
    const std::size_t part = std::min(cb_, ProbeBytes);
    constexpr std::size_t Batch = 64;
    std::vector<std::uint8_t> buffer(whole ? Batch * cb_ : part), first(part), probe;
    ClusterList batch;
    std::int64_t c = from;
    bool open = true;
    while (open && probes_ < MaxFarProbes) {
        if (r_.KeepGoing && !r_.KeepGoing())
            break;
        batch.clear();
        while (batch.size() < (whole ? Batch : 1) && (c = NextUsable(c, prefix)) != 0)
            batch.push_back(static_cast<std::uint32_t>(c));
        if (batch.empty() || (whole && !src_.Read(batch, buffer.data())))
            break;
        open = false;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::uint32_t x = batch[i];
            if (whole)
                std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(i * cb_),
                          buffer.begin() + static_cast<std::ptrdiff_t>(i * cb_ + part), first.begin());
            else if (!src_.ReadPart(x, part, first.data()))
                continue;
            for (FarSeam& f : seams) {
                if (f.Seen >= MaxFarClusters)
                    continue;
                open = true;
                if (x <= f.After)
                    continue;
                ++f.Seen;
                ++probes_;
                ProbeFarCluster(f, x, first, probe);
            }
        }
    }
    for (FarSeam& f : seams) {
        std::sort(f.Kept.begin(), f.Kept.end());
        ClusterList& out = far_[f.B];
        for (const auto& [diff, x] : f.Kept)
            out.push_back(x);
    }
}

ClusterList Joiner::PassCandidates(std::size_t b, Pass pass, const std::unordered_set<std::uint32_t>& prefix)
{
    ClusterList candidates = SeamCandidates(b, prefix);
    if (pass == Pass::Far || pass == Pass::FarJump) {
        for (std::uint32_t x : far_[b])
            if (std::find(candidates.begin(), candidates.end(), x) == candidates.end())
                candidates.push_back(x);
    }
    return candidates;
}

bool Joiner::Barred(std::size_t b, std::uint32_t cand) const
{
    return seams_.size() == path_.Taken.size() &&
           std::any_of(path_.Barred.begin(), path_.Barred.end(),
                       [&](const SeamChoice& c) { return c.Boundary == b && (c.Cluster == cand || c.Cluster == 0); });
}

// The candidates at boundary b, each walked from the state the walk had at the seam: the one that
// walks furthest without an inconsistency wins, and among those the one whose blocks continue the
// row of blocks above them best (the smallest difference of the blocks' mean brightness across the
// seam). The greedy cluster winning means the photo goes on here.
Joiner::SeamOutcome Joiner::TryBoundary(std::size_t b, Pass pass)
{
    Seam seam;
    if (!MakeSeam(b, seam))
        return SeamOutcome::NotHere;
    // The restart marker the continuation must bring first.
    const int expectRst = ExpectedRestart(seam.From, seam.Tail);
    std::unordered_set<std::uint32_t> prefix(assembly_.begin(), assembly_.begin() + static_cast<std::ptrdiff_t>(b));
    const ClusterList candidates = PassCandidates(b, pass, prefix);
    const std::uint32_t greedy = b < assembly_.size() ? assembly_[b] : 0;

    SeamBest best;
    CandidateWalk greedyWalk;
    greedyWalk.Beaten = true; // not walked
    std::vector<std::uint8_t> probeBytes;
    for (std::uint32_t cand : candidates) {
        if (r_.KeepGoing && !r_.KeepGoing()) {
            stopped_ = true;
            end_ = JoinEnd::Stopped;
            return SeamOutcome::Stop;
        }
        if (walks_ >= walkLimit_) {
            end_ = JoinEnd::Bound;
            return SeamOutcome::Stop;
        }
        if (Barred(b, cand))
            continue;
        const std::vector<std::uint8_t>* first = Cluster(cand);
        if (!first || !MayContinue(*first, seam.Tail, expectRst))
            continue;
        // The candidate and the usable clusters after it, one window's worth.
        const ClusterList win = CandidateWindow(cand, b, prefix);
        if (!ReadWindow(seam.Tail, win, probeBytes))
            continue;
        // Data may follow a window that ends inside its cluster.
        const bool lastWindow = b + win.size() >= need_ && part_ == cb_;
        const CandidateWalk walk = WalkCandidate(seam, best, lastWindow, probeBytes);
        if (cand == greedy)
            greedyWalk = walk;
        if (walk.Beaten)
            continue;
        const bool better = walk.Distance > best.Distance || (walk.Distance == best.Distance && walk.Diff < best.Diff);
        if (best.Cluster == 0 || better) {
            best.Cluster = cand;
            best.Distance = walk.Distance;
            best.Diff = walk.Diff;
            best.DiffSum = walk.DiffSum;
            best.DiffCount = walk.DiffCount;
            best.Window = win;
            best.Bytes.assign(probeBytes.begin() + static_cast<std::ptrdiff_t>(seam.Tail.size()), probeBytes.end());
        }
        if (walk.EndsHere)
            break;
    }
    // The greedy cluster winning means the photo goes on here: the break lies further on.
    if (best.Cluster == 0 || best.Cluster == greedy)
        return SeamOutcome::NotHere;
    if (best.Distance < std::min(best.Bytes.size(), window_))
        return SeamOutcome::NotHere; // nothing walks a window's length from here
    const double typical = TypicalDiff(b);
    // In no pass does a seam jump far beyond what the photo's first piece shows at its boundaries:
    // another photo's pieces decode cleanly at their seams, but their blocks do not go on with
    // this photo's rows.
    if (firstTypical_ >= 0 && best.Diff > SeamJumpLimit * firstTypical_ + 8)
        return SeamOutcome::NotHere;
    if ((pass == Pass::Near || pass == Pass::Held || pass == Pass::FarJump) && typical >= 0 &&
        best.Diff > JumpFactor * typical + 8) {
        if (pass == Pass::Near)
            unlike_.push_back(b);
        return SeamOutcome::NotHere;
    }
    // Where the greedy cluster walks as far, the window shows no break in it: it gives way only
    // where its blocks jump where the photo's own boundaries do not (or, before three of those
    // were measured, where the other continues the rows far better).
    if (pass != Pass::Held && !greedyWalk.Beaten && greedyWalk.Distance >= best.Distance) {
        const bool jumps = typical >= 0 ? greedyWalk.Diff > JumpFactor * typical + 8
                                        : greedyWalk.Diff > 2 * best.Diff + 8;
        if (!jumps) {
            // Held where the greedy continues the rows worse than the winner by more than the
            // photo's typical boundary differs.
            if (pass == Pass::Near && typical >= 0 && greedyWalk.Diff > best.Diff + typical)
                held_.push_back(b);
            return SeamOutcome::NotHere;
        }
    }
    const bool greedyBroke = greedyWalk.Beaten || greedyWalk.Distance < best.Distance;
    const bool plain = greedyBroke && typical >= 0 && best.Diff <= JumpFactor * typical + 8;
    if (!TakeSeam(b, seam, best, std::move(prefix), plain)) {
        end_ = JoinEnd::ReadFailed;
        return SeamOutcome::Stop;
    }
    return SeamOutcome::Joined;
}

bool Joiner::TakeSeam(std::size_t b, const Seam& seam, const SeamBest& best, std::unordered_set<std::uint32_t> prefix,
                      bool plain)
{
    bytes_.resize(seam.At);
    if (best.Bytes.size() == best.Window.size() * cb_) {
        bytes_.insert(bytes_.end(), best.Bytes.begin(), best.Bytes.end());
    } else if (!Read(best.Window, bytes_, seam.At)) { // a window of a larger cluster: the rest of it
        return false;
    }
    assembly_.resize(b);
    inAssembly_ = std::move(prefix);
    for (std::uint32_t x : best.Window) {
        assembly_.push_back(x);
        inAssembly_.insert(x);
    }
    boundaries_.Reset(b);
    snaps_.States.resize(std::min(snaps_.States.size(), b + 1));
    snaps_.Set.resize(snaps_.States.size());
    if (seams_.empty() && streams_ == 1 && frame_.McuRows > 0)
        facts_.OwnRows = double(seam.From.Mcu / frame_.McusPerRow) / frame_.McuRows;
    state_ = seam.From;
    lastSeam_ = b;
    ++pieces_;
    seams_.push_back({b, best.Cluster, plain});
    return true;
}

bool Joiner::RetakeSeam(const SeamChoice& choice)
{
    const std::size_t b = choice.Boundary;
    Seam seam;
    if (b == 0 || b > assembly_.size() || !MakeSeam(b, seam))
        return false;
    std::unordered_set<std::uint32_t> prefix(assembly_.begin(), assembly_.begin() + static_cast<std::ptrdiff_t>(b));
    if (!Usable(choice.Cluster, prefix))
        return false;
    SeamBest best;
    best.Cluster = choice.Cluster;
    best.Window = CandidateWindow(choice.Cluster, b, prefix);
    if (!TakeSeam(b, seam, best, std::move(prefix), choice.Plain)) {
        end_ = JoinEnd::ReadFailed;
        return false;
    }
    return true;
}

} // namespace vellimar::fragments
