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

// Where the main walk stood at each cluster boundary: the last MCU start at or before it, from
// which a seam search takes the walk up again with another cluster after the boundary.
struct McuSnapshots {
    std::size_t ClusterBytes = 0;
    std::vector<WalkState> States; // [j]: the last MCU start at or before byte j * ClusterBytes
    std::vector<bool> Set;

    void Note(const WalkState& st)
    {
        const std::size_t j = (st.Pos + ClusterBytes - 1) / ClusterBytes;
        if (States.size() <= j) {
            States.resize(j + 1);
            Set.resize(j + 1, false);
        }
        States[j] = st;
        Set[j] = true;
    }
};

// Walks data[st.Pos, size) of the photo whose header is `f` MCU by MCU from `st`: every code must
// exist, every run stay inside its block, every DC value inside the range of 8-bit samples, and
// the restart markers and the end-of-image marker come where the photo's size puts them. Where
// that stops holding is where the data stopped being the photo's, or shortly after. Records the
// first component's DC values in `grid`, which is what the seam search compares across a seam:
// the blocks' mean brightness. `final`: no more data can follow, so running out is a break. On
// NeedMore `st` is left at the start of the MCU that ran out. `snaps` notes the state at every
// MCU start, `probe` measures the MCUs after a seam (and stops the walk once it is beaten), and
// `boundaries` the MCUs after every cluster boundary.
WalkResult WalkCoded(const Frame& f, std::vector<std::int32_t>& grid, WalkState& st, const std::uint8_t* data,
                     std::size_t size, bool final, McuSnapshots* snaps = nullptr, SeamProbe* probe = nullptr,
                     BoundaryProbe* boundaries = nullptr);

// The walk's state at the start of the photo's coded data.
WalkState StartState(const Frame& f);

} // namespace vellimar::fragments
