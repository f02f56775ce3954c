// The markers of a JPEG stream by name, and the one reader of its marker segments: every walk of
// a photo's structure (the judgement's, the fragment join's, the header test's, Exif's, the
// previews') reads its segments through SegmentReader, over bytes that come from a card. The reader
// never looks past the span it is given, and a segment's length is checked against the span
// before the segment counts as read; what a walk makes of a marker is its own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellimar::jpeg {

// Every marker begins with this byte; a run of them before a marker is fill.
constexpr std::uint8_t MarkerByte = 0xFF;

// A marker's code: the byte after its 0xFF.
enum Marker : std::uint8_t {
    Stuffed = 0x00, // not a marker: 0xFF 0x00 is a 0xFF byte of the coded data
    TEM = 0x01,
    SOF0 = 0xC0, // baseline
    SOF1 = 0xC1, // extended sequential
    SOF2 = 0xC2, // progressive
    SOF3 = 0xC3, // lossless
    DHT = 0xC4,
    SOF5 = 0xC5,
    SOF6 = 0xC6,
    SOF7 = 0xC7,
    JPG = 0xC8,
    SOF9 = 0xC9, // arithmetic coded from here on
    SOF10 = 0xCA,
    SOF11 = 0xCB,
    DAC = 0xCC,
    SOF13 = 0xCD,
    SOF14 = 0xCE,
    SOF15 = 0xCF,
    RST0 = 0xD0,
    RST7 = 0xD7,
    SOI = 0xD8,
    EOI = 0xD9,
    SOS = 0xDA,
    DQT = 0xDB,
    DNL = 0xDC,
    DRI = 0xDD,
    DHP = 0xDE,
    EXP = 0xDF,
    APP0 = 0xE0,
    APP1 = 0xE1, // Exif
    APP15 = 0xEF,
    COM = 0xFE,
};

// RST0 .. RST7: restart markers, numbered in turn in the coded data.
constexpr bool IsRst(std::uint8_t m) { return m >= RST0 && m <= RST7; }
// The restart marker numbered n (0 .. 7).
constexpr std::uint8_t Rst(int n) { return static_cast<std::uint8_t>(RST0 + n); }
// The number of a restart marker (0 .. 7).
constexpr int RstNumber(std::uint8_t m) { return m - RST0; }
constexpr bool IsApp(std::uint8_t m) { return m >= APP0 && m <= APP15; }
// The frame headers, of every coding: SOF0 .. SOF15 but for DHT, JPG and DAC, which share their range.
constexpr bool IsSof(std::uint8_t m) { return m >= SOF0 && m <= SOF15 && m != DHT && m != JPG && m != DAC; }
// Markers with no length field after them.
constexpr bool IsStandalone(std::uint8_t m) { return IsRst(m) || m == SOI || m == EOI || m == TEM; }

// Whether bytes[0, size) begin a JPEG stream: a start-of-image marker and the first byte of the
// marker after it.
inline bool StartsStream(const std::uint8_t* bytes, std::size_t size)
{
    return size >= 3 && bytes[0] == MarkerByte && bytes[1] == SOI && bytes[2] == MarkerByte;
}

// Whether bytes[0, size) begin with a start-of-image marker.
inline bool StartsWithSoi(const std::uint8_t* bytes, std::size_t size)
{
    return size >= 2 && bytes[0] == MarkerByte && bytes[1] == SOI;
}

// One marker, and for a marker that has one, its length field and the bytes it counts.
struct Segment {
    std::uint8_t Marker = 0;
    std::size_t Start = 0;  // the marker's first byte: the first fill byte before it, else its 0xFF
    std::size_t At = 0;     // its 0xFF, right before the code
    std::size_t Length = 0; // the length field (the field's own two bytes count); 0 until read
    std::size_t Body() const { return At + 4; }
    std::size_t BodySize() const { return Length - 2; }
    std::size_t End() const { return At + 2 + Length; }
};

enum class SegmentStatus {
    Ok,
    NeedMore,  // the span ends first: a longer read may hold it
    NotMarker, // the byte at the reader's position is not 0xFF
    BadLength, // a length field under 2
};

// Reads a stream's markers one after another from a position in data[0, size). Each walk asks for
// the marker (NextMarker) and, where that marker has one for it, the length (ReadLength), and may
// move the reader past coded data (SkipCodedData) or anywhere in the span (MoveTo).
class SegmentReader {
public:
    SegmentReader(const std::uint8_t* data, std::size_t size, std::size_t at = 0) : d_(data), size_(size)
    {
        MoveTo(at);
    }

    std::size_t Position() const { return p_; }
    void MoveTo(std::size_t at) { p_ = at < size_ ? at : size_; }

    // The marker at the position, past any fill bytes before it. Ok: the position is past its
    // code. Otherwise the position stays.
    SegmentStatus NextMarker(Segment& s)
    {
        if (p_ >= size_)
            return SegmentStatus::NeedMore;
        if (d_[p_] != MarkerByte)
            return SegmentStatus::NotMarker;
        std::size_t q = p_ + 1;
        while (q < size_ && d_[q] == MarkerByte)
            ++q;
        if (q >= size_)
            return SegmentStatus::NeedMore;
        s.Marker = d_[q];
        s.Start = p_;
        s.At = q - 1;
        s.Length = 0;
        p_ = q + 1;
        return SegmentStatus::Ok;
    }

    // The length field after the marker NextMarker just read, and the segment it counts. Ok: the
    // position is past the segment. NeedMore where the field or the segment runs past the span
    // (s.Length holds the field where the field itself is inside, else 0). The position stays
    // unless Ok.
    SegmentStatus ReadLength(Segment& s)
    {
        if (size_ - p_ < 2)
            return SegmentStatus::NeedMore;
        s.Length = (std::size_t{d_[p_]} << 8) | d_[p_ + 1];
        if (s.Length < 2)
            return SegmentStatus::BadLength;
        if (s.Length > size_ - p_)
            return SegmentStatus::NeedMore;
        p_ += s.Length;
        return SegmentStatus::Ok;
    }

    // Past the entropy-coded data from the position: up to the next marker that is neither a
    // stuffed 0xFF nor a restart marker, the position then at its 0xFF. False when the span ends
    // first (the position stays).
    bool SkipCodedData()
    {
        std::size_t p = p_;
        for (;;) {
            const void* ff = p < size_ ? std::memchr(d_ + p, MarkerByte, size_ - p) : nullptr;
            if (!ff)
                return false;
            const std::size_t q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - d_);
            if (q + 1 >= size_)
                return false;
            const std::uint8_t x = d_[q + 1];
            if (x == Stuffed || IsRst(x)) {
                p = q + 2;
                continue;
            }
            p_ = q;
            return true;
        }
    }

private:
    const std::uint8_t* d_;
    std::size_t size_;
    std::size_t p_ = 0;
};

} // namespace vellimar::jpeg
