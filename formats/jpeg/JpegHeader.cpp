#include "formats/jpeg/JpegHeader.h"
#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <cctype>

namespace vellimar {

namespace {

// A DQT segment's tables fill its length exactly; precision 0 or 1, table number 0 to 3.
bool WellFormedDqt(const std::uint8_t* s, std::size_t length)
{
    std::size_t q = 2;
    while (q < length) {
        const std::uint8_t pq = s[q] >> 4, tq = s[q] & 0x0F;
        if (pq > 1 || tq > 3)
            return false;
        q += 1 + (pq != 0 ? 128 : 64);
    }
    return q == length;
}

// A DHT segment's tables fill its length exactly; class 0 or 1, table 0 to 3, at most 256 codes.
bool WellFormedDht(const std::uint8_t* s, std::size_t length)
{
    std::size_t q = 2;
    while (q < length) {
        const std::uint8_t tc = s[q] >> 4, th = s[q] & 0x0F;
        if (tc > 1 || th > 3 || q + 17 > length)
            return false;
        std::size_t codes = 0;
        for (int k = 1; k <= 16; ++k)
            codes += s[q + static_cast<std::size_t>(k)];
        if (codes == 0 || codes > 256)
            return false;
        q += 17 + codes;
    }
    return q == length;
}

// Bytes 6 .. 9 from `b` spell "JFIF" or "EXIF", ASCII case ignored (b holds at least 10 bytes).
bool NamesJfifOrExif(const std::uint8_t* b)
{
    char id[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t c = b[6 + i];
        id[i] = c < 0x80 ? static_cast<char>(std::toupper(c)) : '\0';
    }
    auto is = [&](const char* want) {
        return id[0] == want[0] && id[1] == want[1] && id[2] == want[2] && id[3] == want[3];
    };
    return is("JFIF") || is("EXIF");
}

} // namespace

bool MayBeJpegHeader(const std::uint8_t* bytes, std::size_t size)
{
    if (!bytes)
        return false;
    if (size >= 10 && NamesJfifOrExif(bytes))
        return true;
    return size >= 6 && jpeg::StartsStream(bytes, size);
}

bool IsJpegHeader(const std::uint8_t* bytes, std::size_t size, std::size_t p, std::size_t clusterBytes)
{
    if (!bytes || p >= size)
        return false;
    if (size - p >= 10 && NamesJfifOrExif(bytes + p))
        return true;

    // A start-of-image marker and a well-formed first segment that ends inside the cluster.
    const std::size_t end = clusterBytes > 0 ? std::min(size, p + clusterBytes) : size;
    if (end - p < 6)
        return false;
    const std::uint8_t* b = bytes + p;
    if (!jpeg::StartsStream(b, end - p))
        return false;
    // The first segment right after the start-of-image marker (fill bytes make no header).
    jpeg::SegmentReader reader(b, end - p, 2);
    jpeg::Segment s;
    if (reader.NextMarker(s) != jpeg::SegmentStatus::Ok || s.At != 2 ||
        reader.ReadLength(s) != jpeg::SegmentStatus::Ok)
        return false;
    const std::size_t length = s.Length;
    const std::uint8_t* segment = b + s.At + 2; // its length field first
    if (jpeg::IsApp(s.Marker) || s.Marker == jpeg::COM)
        return true;
    if (jpeg::IsSof(s.Marker)) {
        if (length < 8)
            return false;
        const std::uint8_t precision = segment[2];
        const std::size_t components = segment[7];
        return (precision == 8 || precision == 12 || precision == 16) && components >= 1 &&
               length == 8 + 3 * components;
    }
    switch (s.Marker) {
    case jpeg::DQT:
        return WellFormedDqt(segment, length);
    case jpeg::DHT:
        return WellFormedDht(segment, length);
    case jpeg::DRI:
        return length == 4;
    default:
        return false;
    }
}

} // namespace vellimar
