#include "formats/jpeg/Fragments.h"
#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace vellimar::fragments {

namespace {

// ---- The photo's tables and frame, from its marker segments -----------------------------------

struct Huffman {
    bool Present = false;
    int Count = 0; // values in the table
    // Codes of up to LookBits bits resolved by one table look-up; longer ones by the code lengths.
    static constexpr int LookBits = 9;
    std::array<std::uint8_t, 1 << LookBits> LookLength{}; // 0: longer code (or none)
    std::array<std::uint8_t, 1 << LookBits> LookValue{};
    std::array<std::int32_t, 18> MaxCode{};  // largest code of each length, -1 when none
    std::array<std::int32_t, 17> ValOffset{};
    std::array<std::uint8_t, 256> Values{};
};

struct Component {
    int Id = 0, H = 1, V = 1, Tq = 0, Td = 0, Ta = 0;
};

struct Frame {
    int Width = 0, Height = 0;
    int Count = 0;                     // components in the frame (and in its one scan)
    std::array<Component, 4> Comps{};
    int McusPerRow = 0, McuRows = 0;
    std::int64_t McuCount = 0;
    int BlocksPerMcu = 0;
    std::array<std::uint8_t, 10> BlockComp{}; // component of each block of an MCU, in order
    std::array<int, 4> DcQuant{};      // the DC step of each quantisation table
    std::array<Huffman, 4> Dc{}, Ac{};
    int RestartInterval = 0;
    std::size_t ScanStart = 0;         // first byte of the coded data
    int GridWidth = 0, GridHeight = 0; // first component's blocks, rows and columns
};

enum class HeaderStatus { Ok, NeedMore, Unsupported };

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Whether the code lengths describe a code that fits its code space (as the decoder demands: no
// length holds more codes than are left to it, and the code of all ones is never used) and the
// values fit the table: a DC value is a bit count, at most 15.
bool ValidHuffman(const std::uint8_t* counts, const std::uint8_t* values, int total, bool dc)
{
    if (total <= 0 || total > 256)
        return false;
    std::int32_t code = 0;
    int sum = 0;
    for (int len = 1; len <= 16; ++len) {
        code += counts[len - 1];
        sum += counts[len - 1];
        if (code >= (1 << len))
            return false;
        code <<= 1;
    }
    if (sum != total)
        return false;
    for (int i = 0; dc && i < total; ++i)
        if (values[i] > 15)
            return false;
    return true;
}

// Builds the look-up table of a code ValidHuffman accepted; nothing is written for any other.
bool BuildHuffman(Huffman& t, const std::uint8_t* counts, const std::uint8_t* values, int total, bool dc)
{
    if (!ValidHuffman(counts, values, total, dc))
        return false;
    t = Huffman{};
    t.Present = true;
    t.Count = total;
    std::copy(values, values + total, t.Values.begin());
    std::int32_t code = 0;
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        const int n = counts[len - 1];
        t.ValOffset[static_cast<std::size_t>(len)] = k - code;
        for (int i = 0; i < n; ++i, ++k, ++code) {
            if (len <= Huffman::LookBits) {
                // code < 2^len (ValidHuffman), so every index stays below 2^LookBits.
                const int shift = Huffman::LookBits - len;
                for (int fill = 0; fill < (1 << shift); ++fill) {
                    const int at = (code << shift) | fill;
                    t.LookLength[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(len);
                    t.LookValue[static_cast<std::size_t>(at)] = values[k];
                }
            }
        }
        t.MaxCode[static_cast<std::size_t>(len)] = n > 0 ? code - 1 : -1;
        code <<= 1;
    }
    t.MaxCode[17] = std::numeric_limits<std::int32_t>::max();
    return true;
}

// What the segments read so far have set up.
struct HeaderReading {
    bool FrameSeen = false;
    std::array<bool, 4> QuantSeen{};
};

// The frame (SOF0/SOF1): size, components and their sampling.
HeaderStatus ReadFrameSegment(const std::uint8_t* s, std::size_t n, HeaderReading& h, Frame& f)
{
    if (n < 6 || s[0] != 8 || h.FrameSeen)
        return HeaderStatus::Unsupported;
    f.Height = Be16(s + 1);
    f.Width = Be16(s + 3);
    f.Count = s[5];
    if (f.Width == 0 || f.Height == 0 || (f.Count != 1 && f.Count != 3) || n < 6u + 3u * f.Count)
        return HeaderStatus::Unsupported;
    if (std::uint64_t(f.Width) * f.Height > (std::uint64_t{1} << 28))
        return HeaderStatus::Unsupported;
    for (int i = 0; i < f.Count; ++i) {
        Component& c = f.Comps[static_cast<std::size_t>(i)];
        c.Id = s[6 + 3 * i];
        c.H = s[7 + 3 * i] >> 4;
        c.V = s[7 + 3 * i] & 15;
        c.Tq = s[8 + 3 * i];
        if (c.H < 1 || c.H > 4 || c.V < 1 || c.V > 4 || c.Tq > 3)
            return HeaderStatus::Unsupported;
    }
    h.FrameSeen = true;
    return HeaderStatus::Ok;
}

// Huffman tables (DHT): one or more, each built as it is read.
HeaderStatus ReadHuffmanSegment(const std::uint8_t* s, std::size_t n, Frame& f)
{
    std::size_t q = 0;
    while (q < n) {
        if (q + 17 > n)
            return HeaderStatus::Unsupported;
        const int cls = s[q] >> 4, id = s[q] & 15;
        int total = 0;
        for (int i = 1; i <= 16; ++i)
            total += s[q + static_cast<std::size_t>(i)];
        if (cls > 1 || id > 3 || total > 256 || q + 17 + static_cast<std::size_t>(total) > n)
            return HeaderStatus::Unsupported;
        Huffman& t = cls == 0 ? f.Dc[static_cast<std::size_t>(id)] : f.Ac[static_cast<std::size_t>(id)];
        if (!BuildHuffman(t, s + q + 1, s + q + 17, total, cls == 0))
            return HeaderStatus::Unsupported;
        q += 17 + static_cast<std::size_t>(total);
    }
    return HeaderStatus::Ok;
}

// Quantisation tables (DQT): only each table's DC step is kept.
HeaderStatus ReadQuantSegment(const std::uint8_t* s, std::size_t n, HeaderReading& h, Frame& f)
{
    std::size_t q = 0;
    while (q < n) {
        const int prec = s[q] >> 4, id = s[q] & 15;
        const std::size_t entry = prec ? 2 : 1;
        if (id > 3 || prec > 1 || q + 1 + 64 * entry > n)
            return HeaderStatus::Unsupported;
        f.DcQuant[static_cast<std::size_t>(id)] = prec ? Be16(s + q + 1) : s[q + 1];
        h.QuantSeen[static_cast<std::size_t>(id)] = true;
        q += 1 + 64 * entry;
    }
    return HeaderStatus::Ok;
}

// The MCU grid of the one scan, and the component of each block of an MCU.
HeaderStatus LayOutMcus(Frame& f)
{
    if (f.Count == 1) {
        f.Comps[0].H = f.Comps[0].V = 1; // a lone component is coded block by block
        f.McusPerRow = (f.Width + 7) / 8;
        f.McuRows = (f.Height + 7) / 8;
    } else {
        int hmax = 1, vmax = 1;
        for (int i = 0; i < f.Count; ++i) {
            hmax = std::max(hmax, f.Comps[static_cast<std::size_t>(i)].H);
            vmax = std::max(vmax, f.Comps[static_cast<std::size_t>(i)].V);
        }
        f.McusPerRow = (f.Width + 8 * hmax - 1) / (8 * hmax);
        f.McuRows = (f.Height + 8 * vmax - 1) / (8 * vmax);
    }
    f.McuCount = std::int64_t{f.McusPerRow} * f.McuRows;
    f.BlocksPerMcu = 0;
    for (int i = 0; i < f.Count; ++i) {
        const Component& c = f.Comps[static_cast<std::size_t>(i)];
        for (int b = 0; b < c.H * c.V; ++b) {
            if (f.BlocksPerMcu >= 10)
                return HeaderStatus::Unsupported;
            f.BlockComp[static_cast<std::size_t>(f.BlocksPerMcu++)] = static_cast<std::uint8_t>(i);
        }
    }
    f.GridWidth = f.McusPerRow * f.Comps[0].H;
    f.GridHeight = f.McuRows * f.Comps[0].V;
    return HeaderStatus::Ok;
}

// The scan (SOS): it must hold every component, in frame order (one interleaved scan), each with
// tables that were given. `scanStart` is the first byte of the coded data.
HeaderStatus ReadScanSegment(const std::uint8_t* s, std::size_t n, const HeaderReading& h, std::size_t scanStart,
                             Frame& f)
{
    if (!h.FrameSeen || n < 1 || s[0] != f.Count || n < 1u + 2u * f.Count + 3u)
        return HeaderStatus::Unsupported;
    for (int i = 0; i < f.Count; ++i) {
        const int id = s[1 + 2 * i];
        Component* c = nullptr;
        for (int k = 0; k < f.Count; ++k)
            if (f.Comps[static_cast<std::size_t>(k)].Id == id)
                c = &f.Comps[static_cast<std::size_t>(k)];
        if (!c || c != &f.Comps[static_cast<std::size_t>(i)])
            return HeaderStatus::Unsupported; // components out of frame order
        c->Td = s[2 + 2 * i] >> 4;
        c->Ta = s[2 + 2 * i] & 15;
        if (c->Td > 3 || c->Ta > 3 || !f.Dc[static_cast<std::size_t>(c->Td)].Present ||
            !f.Ac[static_cast<std::size_t>(c->Ta)].Present || !h.QuantSeen[static_cast<std::size_t>(c->Tq)] ||
            f.DcQuant[static_cast<std::size_t>(c->Tq)] == 0)
            return HeaderStatus::Unsupported;
    }
    const std::uint8_t* tail = s + 1 + 2 * f.Count;
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0)
        return HeaderStatus::Unsupported;
    f.ScanStart = scanStart;
    return LayOutMcus(f);
}

// Markers this walk cannot follow: progressive, lossless, arithmetic, or out of place.
bool UnsupportedMarker(std::uint8_t m)
{
    return (jpeg::IsSof(m) && m != jpeg::SOF0 && m != jpeg::SOF1) || jpeg::IsStandalone(m);
}

// Reads the segments from the start-of-image marker up to and including the scan's header.
HeaderStatus ParseHeader(const std::uint8_t* d, std::size_t size, Frame& f)
{
    if (size < 2)
        return HeaderStatus::NeedMore;
    if (!jpeg::StartsWithSoi(d, size))
        return HeaderStatus::Unsupported;
    jpeg::SegmentReader reader(d, size, 2);
    HeaderReading h;
    for (;;) {
        // Every marker here is read with a length: one too short for a marker and its length
        // field wants more bytes, whatever it holds.
        const std::size_t p = reader.Position();
        jpeg::Segment seg;
        jpeg::SegmentStatus read = reader.NextMarker(seg);
        if (read == jpeg::SegmentStatus::NotMarker)
            return p + 4 > size ? HeaderStatus::NeedMore : HeaderStatus::Unsupported;
        if (read == jpeg::SegmentStatus::Ok)
            read = reader.ReadLength(seg);
        if (read == jpeg::SegmentStatus::NeedMore)
            return HeaderStatus::NeedMore;
        if (read != jpeg::SegmentStatus::Ok)
            return HeaderStatus::Unsupported;
        const std::uint8_t m = seg.Marker;
        const std::uint8_t* s = d + seg.Body();
        const std::size_t n = seg.BodySize();
        HeaderStatus status = HeaderStatus::Ok;
        if (m == jpeg::SOF0 || m == jpeg::SOF1) // baseline / extended sequential, Huffman
            status = ReadFrameSegment(s, n, h, f);
        else if (m == jpeg::DHT)
            status = ReadHuffmanSegment(s, n, f);
        else if (m == jpeg::DQT)
            status = ReadQuantSegment(s, n, h, f);
        else if (m == jpeg::DRI && n < 2)
            status = HeaderStatus::Unsupported;
        else if (m == jpeg::DRI)
            f.RestartInterval = Be16(s);
        else if (m == jpeg::SOS)
            return ReadScanSegment(s, n, h, seg.End(), f);
        else if (UnsupportedMarker(m))
            status = HeaderStatus::Unsupported;
        if (status != HeaderStatus::Ok)
            return status;
    }
}

// ---- The entropy walk --------------------------------------------------------------------------

// Where the walk is, between two MCUs. Bytes before Pos have been taken into the bit buffer.
// WalkState::Marker where the data ran out: no marker's code.
constexpr int DataEnd = 0x100;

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

// Walks the coded data MCU by MCU: every code must exist, every run stay inside its block, every
// DC value inside the range of 8-bit samples, and the restart markers and the end-of-image marker
// come where the photo's size puts them. Records the first component's DC values in `grid`.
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

WalkState StartState(const Frame& f)
{
    WalkState st;
    st.Pos = f.ScanStart;
    st.RestartsLeft = f.RestartInterval;
    return st;
}

// ---- Joining ----------------------------------------------------------------------------------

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
    // right before it, and in `jumps` those far before it where the blocks jumped.
    std::vector<std::size_t> SeamBoundaries(std::size_t e, std::vector<std::size_t>& jumps) const;
    bool SnapshotBefore(std::size_t b, WalkState& from) const;
    // The restart marker the continuation must bring first, or -1 when the photo has none.
    int ExpectedRestart(const WalkState& from, const std::vector<std::uint8_t>& tail) const;
    // The usable clusters after the boundary within the gap, then the clusters deleted entries name.
    ClusterList SeamCandidates(std::size_t b, const std::unordered_set<std::uint32_t>& prefix) const;
    // Whether a candidate whose first cluster holds `first` may go on after `tail`.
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
    // The typical difference across the photo's own cluster boundaries before boundary b (the
    // median), or -1 when fewer than three were measured.
    double TypicalDiff(std::size_t b) const;
    // The usable clusters after the gap, at most MaxFarClusters of them, whose first ProbeBytes
    // walk on from the seam without a break: another deleted photo's run may lie between a
    // piece and the next (all of it free), farther than the gap reaches.
    // For each boundary in `bs`, the usable clusters past its gap (at most MaxFarClusters of them)
    // whose first ProbeBytes walk on from the seam and continue the rows above best, at most
    // MaxFarSurvivors, best first: another deleted photo's run may lie between a piece and the
    // next (all of it free), farther than the gap reaches. Each cluster is read once for all the
    // boundaries.
    void ProbeFar(const std::vector<std::size_t>& bs);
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
    std::vector<WalkState> snaps_; // [j]: the last MCU start at or before byte j * cluster size
    std::vector<bool> snapSet_;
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
    // Whether a photo joined to its end is as continuous as its own first piece (Continuous).
    bool Continuous() const;
    std::int64_t probes_ = 0; // far clusters probed in this join
    int streams_ = 1; // the main image and the previews after it walked so far
    bool stopped_ = false;
    JoinEnd end_ = JoinEnd::NoHeader; // why the join ended, when not at the photo's end
};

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
    state_ = StartState(frame_);

    for (;;) {
        if (r_.KeepGoing && !r_.KeepGoing()) {
            end_ = JoinEnd::Stopped;
            return give(false, 0);
        }
        const bool final = assembly_.size() >= need_;
        Walker w(frame_, grid_);
        const WalkResult res = w.Run(state_, bytes_.data(), bytes_.size(), final, [&](const WalkState& st) {
            const std::size_t j = (st.Pos + cb_ - 1) / cb_;
            if (snaps_.size() <= j) {
                snaps_.resize(j + 1);
                snapSet_.resize(j + 1, false);
            }
            snaps_[j] = st;
            snapSet_[j] = true;
        }, nullptr, &boundaries_);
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
    std::fill(snapSet_.begin(), snapSet_.end(), false);
    ++streams_;
    return true;
}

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
    // well, and the later ones lie in what followed it.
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

bool Joiner::SnapshotBefore(std::size_t b, WalkState& from) const
{
    if (snaps_.empty())
        return false;
    std::size_t j = std::min(b, snaps_.size() - 1);
    while (j > 0 && !snapSet_[j])
        --j;
    if (!snapSet_[j] || snaps_[j].Pos > b * cb_)
        return false;
    from = snaps_[j];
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
    Walker walker(frame_, grid_);
    ++walks_;
    const WalkResult res =
        walker.Run(st, probeBytes.data(), probeBytes.size(), lastWindow, [](const WalkState&) {}, &probe);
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

void Joiner::ProbeFar(const std::vector<std::size_t>& bs)
{
    struct FarSeam {
        std::size_t B = 0;
        Seam S;
        int ExpectRst = -1;
        std::int64_t After = 0; // its gap's last cluster: probed are the clusters after it
        std::int64_t Seen = 0;
        std::vector<std::pair<double, std::uint32_t>> Kept; // probe difference, cluster; worst on top
    };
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
                if (!MayContinue(first, f.S.Tail, f.ExpectRst))
                    continue;
                probe.assign(f.S.Tail.begin(), f.S.Tail.end());
                probe.insert(probe.end(), first.begin(), first.end());
                WalkState st = f.S.From;
                st.Pos = 0;
                SeamProbe measure;
                measure.SeamBit = f.S.Tail.size() * 8;
                Walker walker(frame_, grid_);
                const WalkResult res =
                    walker.Run(st, probe.data(), probe.size(), false, [](const WalkState&) {}, &measure);
                UndoGrid(f.S.From.Mcu, st.Mcu);
                if (res.Status == WalkStatus::Broken)
                    continue;
                // Those that continue the rows above best are kept.
                const double diff = measure.DiffCount > 0 ? measure.DiffSum / double(measure.DiffCount)
                                                          : std::numeric_limits<double>::max();
                if (f.Kept.size() < MaxFarSurvivors || diff < f.Kept.front().first) {
                    f.Kept.emplace_back(diff, x);
                    std::push_heap(f.Kept.begin(), f.Kept.end());
                    if (f.Kept.size() > MaxFarSurvivors) {
                        std::pop_heap(f.Kept.begin(), f.Kept.end());
                        f.Kept.pop_back();
                    }
                }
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

Joiner::SeamOutcome Joiner::TryBoundary(std::size_t b, Pass pass)
{
    Seam seam;
    if (!MakeSeam(b, seam))
        return SeamOutcome::NotHere;
    // The restart marker the continuation must bring first.
    const int expectRst = ExpectedRestart(seam.From, seam.Tail);
    std::unordered_set<std::uint32_t> prefix(assembly_.begin(), assembly_.begin() + static_cast<std::ptrdiff_t>(b));
    ClusterList candidates = SeamCandidates(b, prefix);
    if (pass == Pass::Far || pass == Pass::FarJump) {
        for (std::uint32_t x : far_[b])
            if (std::find(candidates.begin(), candidates.end(), x) == candidates.end())
                candidates.push_back(x);
    }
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
        if (seams_.size() == path_.Taken.size() &&
            std::any_of(path_.Barred.begin(), path_.Barred.end(),
                        [&](const SeamChoice& c) { return c.Boundary == b && (c.Cluster == cand || c.Cluster == 0); }))
            continue; // an earlier join took it here (or a seam here) and reached no clean photo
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
    // In no pass does a seam jump far beyond what the photo's first piece shows at its boundaries.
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
    snaps_.resize(std::min(snaps_.size(), b + 1));
    snapSet_.resize(snaps_.size());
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

} // namespace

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
    Walker w(f, grid);
    return w.Run(st, data, size, true, [](const WalkState&) {});
}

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
        const std::vector<SeamChoice>& seams = j.Seams();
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
    // Why the first join ended, unless the bounds ended the joins after it.
    first.SeamWalks = walks;
    first.Joins = joins;
    if (bounded)
        first.End = JoinEnd::Bound;
    return first;
}

} // namespace vellimar::fragments
