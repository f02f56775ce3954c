#include "formats/jpeg/EntropyWalk.h"
#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <cstdlib>

namespace vellimar::fragments {

namespace {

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

// The walk of WalkCoded, kept to this file so that its steps inline into one another.
class Walker {
public:
    Walker(const Frame& f, std::vector<std::int32_t>& grid) : f_(f), grid_(grid) {}

    // As WalkCoded.
    WalkResult Run(WalkState& st, const std::uint8_t* data, std::size_t size, bool final, McuSnapshots* snaps,
                   SeamProbe* probe, BoundaryProbe* boundaries)
    {
        Attach(st, data, size, final);
        while (st.Mcu < f_.McuCount) {
            if (f_.RestartInterval > 0 && st.RestartsLeft == 0 && st.Mcu > 0) {
                const WalkResult r = Restart(st);
                if (r.Status != WalkStatus::End)
                    return r;
            }
            if (snaps)
                snaps->Note(st);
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

void EntropyBits::Fill(WalkState& st, int need)
{
    while (st.BitCount < need) {
        int byte = 0;
        if (st.Marker < 0) {
            if (st.Pos >= size_) {
                st.Marker = DataEnd;
            } else if (d_[st.Pos] != jpeg::MarkerByte) {
                byte = d_[st.Pos++];
            } else if (st.Pos + 1 >= size_) {
                st.Marker = DataEnd;
            } else if (d_[st.Pos + 1] == jpeg::Stuffed) {
                byte = jpeg::MarkerByte;
                st.Pos += 2;
            } else if (d_[st.Pos + 1] == jpeg::MarkerByte) {
                ++st.Pos; // fill byte before a marker
                continue;
            } else {
                st.Marker = d_[st.Pos + 1];
            }
        }
        if (st.Marker >= 0)
            st.PadBits += 8;
        st.Bits = (st.Bits << 8) | static_cast<std::uint64_t>(byte);
        st.BitCount += 8;
    }
}

bool EntropyBits::Take(WalkState& st, int n, std::uint32_t& value)
{
    if (n == 0) {
        value = 0;
        return true;
    }
    Fill(st, n);
    if (st.BitCount - n < st.PadBits) {
        ranOut = st.Marker == DataEnd;
        return false;
    }
    st.BitCount -= n;
    value = static_cast<std::uint32_t>((st.Bits >> st.BitCount) & ((std::uint64_t{1} << n) - 1));
    return true;
}

bool EntropyBits::Symbol(WalkState& st, const Huffman& t, int& value)
{
    Fill(st, 16);
    const int real = st.BitCount - st.PadBits;
    const auto peek = static_cast<std::uint32_t>((st.Bits >> (st.BitCount - Huffman::LookBits)) &
                                                 ((1u << Huffman::LookBits) - 1));
    int len = t.LookLength[peek];
    if (len > 0) {
        value = t.LookValue[peek];
    } else {
        const auto code16 = static_cast<std::int32_t>((st.Bits >> (st.BitCount - 16)) & 0xFFFF);
        len = Huffman::LookBits + 1;
        while (len <= 16 && (code16 >> (16 - len)) > t.MaxCode[static_cast<std::size_t>(len)])
            ++len;
        if (len > 16)
            return false; // no such code
        const int code = code16 >> (16 - len);
        const int idx = code + t.ValOffset[static_cast<std::size_t>(len)];
        if (idx < 0 || idx >= t.Count)
            return false;
        value = t.Values[static_cast<std::size_t>(idx)];
    }
    if (len > real) {
        ranOut = st.Marker == DataEnd;
        return false;
    }
    st.BitCount -= len;
    return true;
}

WalkResult EntropyBits::NextMarker(WalkState& st)
{
    // Whole bytes left unused in the buffer mean data the blocks did not need.
    if (st.BitCount - st.PadBits >= 8)
        return {WalkStatus::Broken, st.Pos};
    st.Bits = 0;
    st.BitCount = 0;
    st.PadBits = 0;
    if (st.Marker >= 0 && st.Marker != DataEnd)
        return {WalkStatus::End, st.Pos};
    st.Marker = -1;
    while (st.Pos + 1 < size_ && d_[st.Pos] == jpeg::MarkerByte && d_[st.Pos + 1] == jpeg::MarkerByte)
        ++st.Pos;
    if (st.Pos + 1 >= size_)
        return {WalkStatus::NeedMore, st.Pos};
    if (d_[st.Pos] != jpeg::MarkerByte || d_[st.Pos + 1] == jpeg::Stuffed)
        return {WalkStatus::Broken, st.Pos};
    st.Marker = d_[st.Pos + 1];
    return {WalkStatus::End, st.Pos};
}

void Walker::Attach(WalkState& st, const std::uint8_t* data, std::size_t size, bool final)
{
    bits_.Attach(data, size);
    size_ = size;
    final_ = final;
    if (st.Marker == DataEnd) {
        // The data ran out last time; what follows now takes the place of the zero bits.
        st.Bits >>= st.PadBits;
        st.BitCount -= st.PadBits;
        st.PadBits = 0;
        st.Marker = -1;
    }
}

bool Walker::DecodeDc(WalkState& st, int ci, int& pred)
{
    const Component& c = f_.Comps[static_cast<std::size_t>(ci)];
    int s = 0;
    if (!bits_.Symbol(st, f_.Dc[static_cast<std::size_t>(c.Td)], s) || s > 11)
        return false;
    std::uint32_t v = 0;
    if (!bits_.Take(st, s, v))
        return false;
    pred += Extend(v, s);
    const int q = f_.DcQuant[static_cast<std::size_t>(c.Tq)];
    // The DC coefficient of 8-bit samples lies within +-1024 before quantisation.
    return std::abs(pred) * q <= 1024 + q;
}

bool Walker::SkipAc(WalkState& st, const Huffman& ac)
{
    for (int k = 1; k < 64;) {
        int rs = 0;
        if (!bits_.Symbol(st, ac, rs))
            return false;
        const int r = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (r != 15)
                break; // end of block
            k += 16;
            if (k > 64)
                return false;
            continue;
        }
        k += r;
        std::uint32_t v = 0;
        if (k > 63 || size > 10 || !bits_.Take(st, size, v))
            return false;
        ++k;
    }
    return true;
}

bool Walker::DecodeMcu(WalkState& st)
{
    const std::int64_t row = st.Mcu / f_.McusPerRow, col = st.Mcu % f_.McusPerRow;
    int yBlock = 0;
    for (int b = 0; b < f_.BlocksPerMcu; ++b) {
        const int ci = f_.BlockComp[static_cast<std::size_t>(b)];
        const Component& c = f_.Comps[static_cast<std::size_t>(ci)];
        int& pred = st.Pred[static_cast<std::size_t>(ci)];
        if (!DecodeDc(st, ci, pred))
            return false;
        if (ci == 0) {
            const std::int64_t gy = row * c.V + yBlock / c.H, gx = col * c.H + yBlock % c.H;
            grid_[static_cast<std::size_t>(gy * f_.GridWidth + gx)] = pred * f_.DcQuant[static_cast<std::size_t>(c.Tq)];
            ++yBlock;
        }
        if (!SkipAc(st, f_.Ac[static_cast<std::size_t>(c.Ta)]))
            return false;
    }
    return true;
}

WalkResult Walker::Restart(WalkState& st)
{
    WalkResult marker;
    if (AwaitMarker(st, marker))
        return marker;
    if (marker.Status != WalkStatus::End || st.Marker != jpeg::Rst(st.NextRst))
        return {WalkStatus::Broken, st.Pos};
    st.Pos += 2;
    st.Marker = -1;
    st.Pred = {};
    st.NextRst = (st.NextRst + 1) & 7;
    st.RestartsLeft = f_.RestartInterval;
    return {WalkStatus::End, st.Pos};
}

bool Walker::AwaitMarker(WalkState& st, WalkResult& marker)
{
    const WalkState start = st;
    marker = bits_.NextMarker(st);
    if (marker.Status == WalkStatus::NeedMore && !final_) {
        st = start;
        return true;
    }
    return false;
}

WalkResult Walker::Finish(WalkState& st)
{
    WalkResult marker;
    if (AwaitMarker(st, marker))
        return marker;
    if (marker.Status != WalkStatus::End || st.Marker != jpeg::EOI)
        return {WalkStatus::Broken, st.Pos};
    return {WalkStatus::End, st.Pos + 2};
}

bool Walker::ProbeSeam(SeamProbe& p, const WalkState& start, const WalkState& st)
{
    Probe(p, start, st.Mcu);
    if (p.StopScale <= 0 || p.DiffSum * p.StopScale < p.StopSum)
        return false;
    if (!p.EndMayCome)
        return true;
    // The blocks left need more bits than the buffer holds: the photo cannot end in it.
    return static_cast<std::uint64_t>(f_.McuCount - st.Mcu - 1) * static_cast<std::uint64_t>(f_.BlocksPerMcu) * 2 >
           static_cast<std::uint64_t>(size_ - std::min(size_, st.Pos)) * 8 + 64;
}

void Walker::ProbeBoundary(BoundaryProbe& b, const WalkState& start, std::int64_t mcu)
{
    const std::size_t j = static_cast<std::size_t>(std::max<std::int64_t>(BitAt(start), 0)) / b.ClusterBits;
    if (j == 0)
        return;
    if (b.FirstPure.size() <= j) {
        b.FirstPure.resize(j + 1, -1);
        b.Sum.resize(j + 1, 0);
        b.Count.resize(j + 1, 0);
    }
    SeamProbe one;
    one.SeamBit = j * b.ClusterBits;
    one.FirstPure = b.FirstPure[j];
    Probe(one, start, mcu);
    b.FirstPure[j] = one.FirstPure;
    b.Sum[j] += one.DiffSum;
    b.Count[j] += one.DiffCount;
}

void Walker::Probe(SeamProbe& p, const WalkState& start, std::int64_t mcu)
{
    if (BitAt(start) < static_cast<std::int64_t>(p.SeamBit))
        return;
    if (p.FirstPure < 0)
        p.FirstPure = mcu;
    if (mcu >= p.FirstPure + f_.McusPerRow)
        return;
    const Component& c = f_.Comps[0];
    const std::int64_t row = mcu / f_.McusPerRow, col = mcu % f_.McusPerRow;
    const std::int64_t top = row * c.V;
    for (int x = 0; x < c.H; ++x) {
        const std::int64_t gx = col * c.H + x;
        std::int64_t ay = top - 1, ax = gx;
        if (top == 0) { // the first row: the block to the left
            ay = 0;
            ax = gx - 1;
            if (ax < 0)
                continue;
        }
        const std::int32_t here = grid_[static_cast<std::size_t>(top * f_.GridWidth + gx)];
        std::int32_t expected = grid_[static_cast<std::size_t>(ay * f_.GridWidth + ax)];
        // Where two rows lie above, the row is expected to go on as they change.
        if (top >= 2)
            expected += expected - grid_[static_cast<std::size_t>((ay - 1) * f_.GridWidth + ax)];
        p.DiffSum += std::abs(here - expected);
        ++p.DiffCount;
    }
}

} // namespace

WalkResult WalkCoded(const Frame& f, std::vector<std::int32_t>& grid, WalkState& st, const std::uint8_t* data,
                     std::size_t size, bool final, McuSnapshots* snaps, SeamProbe* probe, BoundaryProbe* boundaries)
{
    Walker w(f, grid);
    return w.Run(st, data, size, final, snaps, probe, boundaries);
}

WalkState StartState(const Frame& f)
{
    WalkState st;
    st.Pos = f.ScanStart;
    st.RestartsLeft = f.RestartInterval;
    return st;
}

WalkResult WalkPhoto(const std::uint8_t* data, std::size_t size)
{
    Frame f;
    const HeaderStatus h = ParseHeader(data, size, f);
    if (h == HeaderStatus::NeedMore)
        return {WalkStatus::NeedMore, 0};
    if (h != HeaderStatus::Ok)
        return {WalkStatus::Unsupported, 0};
    std::vector<std::int32_t> grid(static_cast<std::size_t>(f.GridWidth) * static_cast<std::size_t>(f.GridHeight));
    WalkState st = StartState(f);
    return WalkCoded(f, grid, st, data, size, true);
}

} // namespace vellimar::fragments
