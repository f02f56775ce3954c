// The entropy walk of a photo's coded data, MCU by MCU, without decoding the picture: the state
// it can be resumed from at any MCU, and the measures of how well the blocks after a seam (or a
// cluster boundary) continue the rows above them.
#pragma once

#include "formats/jpeg/FragmentTables.h"
#include "formats/jpeg/Fragments.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellimar::fragments {

// WalkState::Marker where the data ran out: no marker's code.
constexpr int DataEnd = 0x100;

// Where the walk is, between two MCUs. Bytes before Pos have been taken into the bit buffer.
struct WalkState {
    std::size_t Pos = 0;
    std::uint64_t Bits = 0;
    int BitCount = 0;
    int PadBits = 0;         // zero bits supplied past a marker or the end of the data
    int Marker = -1;         // the marker that stopped the bit supply, or -1
    std::int64_t Mcu = 0;
    std::array<int, 4> Pred{};
    int RestartsLeft = 0;
    int NextRst = 0;
};

// Seam measurements taken while a candidate is walked.
struct SeamProbe {
    std::size_t SeamBit = 0;            // bit offset of the seam in the walked buffer
    std::int64_t FirstPure = -1;        // first MCU wholly after the seam
    double DiffSum = 0;
    std::int64_t DiffCount = 0;
    // The walk stops (Beaten) once DiffSum * StopScale >= StopSum, where its difference can no
    // longer come out below the best one's (the sums are of whole numbers, so the test is exact),
    // unless the photo might still end in the walked buffer (EndMayCome: its blocks left take two
    // bits at least each, a DC and an end-of-block code, and the buffer holds that many).
    double StopSum = 0;
    double StopScale = 0;               // 0: never stops
    bool EndMayCome = false;
    bool Beaten = false;
};

// The same measure at every cluster boundary of the main walk: how well the first row of blocks
// after each boundary continues the rows above it. A boundary where it jumps is a likely seam even
// when the data goes on walking without a break for a while.
struct BoundaryProbe {
    std::size_t ClusterBits = 0;
    std::vector<std::int64_t> FirstPure; // per boundary: first MCU wholly after it, -1 when none yet
    std::vector<double> Sum;
    std::vector<std::int64_t> Count;

    void Reset(std::size_t from)
    {
        FirstPure.resize(std::min(FirstPure.size(), from));
        Sum.resize(FirstPure.size());
        Count.resize(FirstPure.size());
    }
    double Diff(std::size_t j) const { return j < Count.size() && Count[j] > 0 ? Sum[j] / double(Count[j]) : -1; }
};

// The bit supply of the coded data: bytes into bits with byte stuffing and fill bytes undone, and
// zero bits, counted, past a marker or the end of the data.
class EntropyBits {
public:
    void Attach(const std::uint8_t* data, std::size_t size)
    {
        d_ = data;
        size_ = size;
    }
    // Set when the last Take or Symbol failed because the data ran out (not at a marker).
    bool ranOut = false;

    void Fill(WalkState& st, int need);
    // False when the bits asked for go past a marker or the end of the data.
    bool Take(WalkState& st, int n, std::uint32_t& value);
    // One Huffman-coded symbol; false when no code matches or it goes past a marker or the end.
    bool Symbol(WalkState& st, const Huffman& t, int& value);
    // Drops the rest of the byte and finds the marker that follows; st.Marker holds it, st.Pos its
    // 0xFF. Broken when coded bytes come first.
    WalkResult NextMarker(WalkState& st);

private:
    const std::uint8_t* d_ = nullptr;
    std::size_t size_ = 0;
};

// Walks the coded data MCU by MCU: every code must exist, every run stay inside its block, every
// DC value inside the range of 8-bit samples, and the restart markers and the end-of-image marker
// come where the photo's size puts them. Where that stops holding is where the data stopped being
// the photo's, or shortly after. Records the first component's DC values in `grid`, which is
// what the seam search compares across a seam: the blocks' mean brightness.
class Walker {
public:
    Walker(const Frame& f, std::vector<std::int32_t>& grid) : f_(f), grid_(grid) {}

    // Walks data[st.Pos, size) MCU by MCU from `st`. `final`: no more data can follow, so running
    // out is a break. `atMcu(st)` is called at every MCU start. On NeedMore `st` is left at the
    // start of the MCU that ran out.
    template <typename AtMcu>
    WalkResult Run(WalkState& st, const std::uint8_t* data, std::size_t size, bool final, AtMcu&& atMcu,
                   SeamProbe* probe = nullptr, BoundaryProbe* boundaries = nullptr)
    {
        Attach(st, data, size, final);
        while (st.Mcu < f_.McuCount) {
            if (f_.RestartInterval > 0 && st.RestartsLeft == 0 && st.Mcu > 0) {
                const WalkResult r = Restart(st);
                if (r.Status != WalkStatus::End)
                    return r;
            }
            atMcu(st);
            const WalkState start = st;
            bits_.ranOut = false;
            if (!DecodeMcu(st)) {
                if (bits_.ranOut && !final_) {
                    st = start;
                    return {WalkStatus::NeedMore, start.Pos};
                }
                return {WalkStatus::Broken, st.Pos};
            }
            if (probe && ProbeSeam(*probe, start, st)) {
                probe->Beaten = true;
                return {WalkStatus::Broken, st.Pos};
            }
            if (boundaries && boundaries->ClusterBits > 0)
                ProbeBoundary(*boundaries, start, st.Mcu);
            ++st.Mcu;
            if (f_.RestartInterval > 0)
                --st.RestartsLeft;
        }
        return Finish(st);
    }

private:
    void Attach(WalkState& st, const std::uint8_t* data, std::size_t size, bool final);
    bool DecodeMcu(WalkState& st);
    bool DecodeDc(WalkState& st, int ci, int& pred);
    bool SkipAc(WalkState& st, const Huffman& ac);
    // The bits of the interval are used up; the next thing is the expected restart marker.
    WalkResult Restart(WalkState& st);
    // The marker after the coded data (NextMarker). True when it is not in the buffer yet and more
    // input may come: st is then left as it was, for the walk to resume there.
    bool AwaitMarker(WalkState& st, WalkResult& marker);
    WalkResult Finish(WalkState& st);
    // Measures the MCU just walked against the seam; true when the candidate is beaten.
    bool ProbeSeam(SeamProbe& p, const WalkState& start, const WalkState& st);
    // The same measure at the last cluster boundary at or before the MCU's first bit.
    void ProbeBoundary(BoundaryProbe& b, const WalkState& start, std::int64_t mcu);
    // Compares the first-component blocks of an MCU wholly after the seam with the blocks above
    // them, which the piece before the seam gave.
    void Probe(SeamProbe& p, const WalkState& start, std::int64_t mcu);

    static int Extend(std::uint32_t v, int s)
    {
        return s == 0 ? 0 : (v < (1u << (s - 1)) ? static_cast<int>(v) - (1 << s) + 1 : static_cast<int>(v));
    }
    // The bit offset of the first bit not yet used (bits in the buffer came from bytes before Pos,
    // possibly before the walked buffer).
    static std::int64_t BitAt(const WalkState& st)
    {
        return static_cast<std::int64_t>(st.Pos) * 8 - (st.BitCount - st.PadBits);
    }

    const Frame& f_;
    std::vector<std::int32_t>& grid_;
    EntropyBits bits_;
    std::size_t size_ = 0;
    bool final_ = false;
};

// The walk's state at the start of the photo's coded data.
WalkState StartState(const Frame& f);

} // namespace vellimar::fragments
