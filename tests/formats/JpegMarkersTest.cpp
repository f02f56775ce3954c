// The one reader of a JPEG stream's marker segments: where each segment lies, and what it answers
// where the bytes end or break first.
#include "formats/jpeg/JpegMarkers.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellimar {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SegmentReader, ReadsEachSegmentAndStopsInsideTheBytesGiven)
{
    // SOI, fill bytes, an APP0 of 4 bytes after its length field, DQT cut by the end of the bytes.
    const Bytes b = {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xE0, 0x00, 0x06, 1, 2, 3, 4, 0xFF, 0xDB, 0x00, 0x43, 0};
    jpeg::SegmentReader reader(b.data(), b.size(), 2);
    jpeg::Segment s;
    ASSERT_EQ(reader.NextMarker(s), jpeg::SegmentStatus::Ok);
    EXPECT_EQ(s.Marker, jpeg::APP0);
    EXPECT_EQ(s.Start, 2u) << "the first fill byte";
    EXPECT_EQ(s.At, 4u) << "the 0xFF right before the code";
    ASSERT_EQ(reader.ReadLength(s), jpeg::SegmentStatus::Ok);
    EXPECT_EQ(s.Length, 6u);
    EXPECT_EQ(s.Body(), 8u);
    EXPECT_EQ(s.BodySize(), 4u);
    EXPECT_EQ(reader.Position(), s.End());
    EXPECT_EQ(s.End(), 12u);

    ASSERT_EQ(reader.NextMarker(s), jpeg::SegmentStatus::Ok);
    EXPECT_EQ(s.Marker, jpeg::DQT);
    EXPECT_EQ(reader.ReadLength(s), jpeg::SegmentStatus::NeedMore);
    EXPECT_EQ(s.Length, 0x43u) << "the length field is inside, the segment is not";
    EXPECT_EQ(reader.Position(), 14u) << "a segment not read leaves the position";

    struct Case {
        Bytes In;
        jpeg::SegmentStatus Marker, Length;
    };
    const Case cases[] = {
        {{0xFF, 0xD8, 0x12}, jpeg::SegmentStatus::NotMarker, jpeg::SegmentStatus::NeedMore},
        {{0xFF, 0xD8, 0xFF, 0xFF}, jpeg::SegmentStatus::NeedMore, jpeg::SegmentStatus::NeedMore},
        {{0xFF, 0xD8, 0xFF, 0xE1, 0x00}, jpeg::SegmentStatus::Ok, jpeg::SegmentStatus::NeedMore},
        {{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01}, jpeg::SegmentStatus::Ok, jpeg::SegmentStatus::BadLength},
        {{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x02}, jpeg::SegmentStatus::Ok, jpeg::SegmentStatus::Ok},
    };
    for (const Case& c : cases) {
        jpeg::SegmentReader r(c.In.data(), c.In.size(), 2);
        jpeg::Segment one;
        const jpeg::SegmentStatus marker = r.NextMarker(one);
        EXPECT_EQ(marker, c.Marker) << c.In.size() << " bytes";
        if (marker == jpeg::SegmentStatus::Ok) {
            EXPECT_EQ(r.ReadLength(one), c.Length) << c.In.size() << " bytes";
        }
    }
}

TEST(SegmentReader, SkipsCodedDataUpToTheMarkerAfterIt)
{
    // Coded bytes with a stuffed 0xFF and a restart marker, then fill and EOI.
    const Bytes b = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xFF, 0xD9};
    jpeg::SegmentReader reader(b.data(), b.size());
    ASSERT_TRUE(reader.SkipCodedData());
    EXPECT_EQ(reader.Position(), 7u);
    jpeg::Segment s;
    ASSERT_EQ(reader.NextMarker(s), jpeg::SegmentStatus::Ok);
    EXPECT_EQ(s.Marker, jpeg::EOI);

    const Bytes cut(b.begin(), b.begin() + 5); // ends on a 0xFF whose code is not there
    jpeg::SegmentReader short_(cut.data(), cut.size());
    EXPECT_FALSE(short_.SkipCodedData());
    EXPECT_EQ(short_.Position(), 0u);
}

} // namespace
} // namespace vellimar
