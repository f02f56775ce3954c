#include "formats/jpeg/FragmentTables.h"
#include "formats/jpeg/JpegMarkers.h"
#include "volume/Bytes.h"

#include <algorithm>
#include <limits>

namespace vellimar::fragments {

namespace {

using bytes::Be16;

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

} // namespace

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

} // namespace vellimar::fragments
