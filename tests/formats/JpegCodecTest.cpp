/*
 * Checks the codec's round trip between JPEG bytes and Bitmap, with generated photos as input.
 * Decoding is tried on a photo with other bytes after it, on one cut short and on junk. Encoding
 * is then judged by decoding its result again and comparing the pixels. A failed call must return
 * false and leave a message in LastError.
 */
#include "formats/jpeg/JpegCodec.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

namespace vellimar {
namespace {

using testing::MakeTestJpeg;

TEST(JpegCodec, DecodesMemoryAndTellsWhereThePhotoEnds)
{
    const std::vector<std::uint8_t> photo = MakeTestJpeg(64, 48, 7);
    std::vector<std::uint8_t> data = photo;
    data.insert(data.end(), 5000, 0xAB); // whatever follows the photo on the card
    JpegCodec codec;
    Bitmap out;
    std::size_t consumed = 0;
    ASSERT_TRUE(codec.DecodeMemory(data.data(), data.size(), out, &consumed)) << codec.LastError();
    EXPECT_EQ(out.Width, 64);
    EXPECT_EQ(out.Height, 48);
    EXPECT_EQ(consumed, photo.size());
    EXPECT_EQ(out.Rgb, testing::DecodeRgb(photo));
}

TEST(JpegCodec, TruncatedPhotoStillDecodesWithoutALength)
{
    const std::vector<std::uint8_t> photo = MakeTestJpeg(256, 256, 3);
    JpegCodec codec;
    Bitmap out;
    // Starts at 99 so that the 0 expected below shows DecodeMemory wrote it: no end was found, so
    // no length is told.
    std::size_t consumed = 99;
    ASSERT_TRUE(codec.DecodeMemory(photo.data(), photo.size() * 2 / 3, out, &consumed));
    EXPECT_EQ(out.Width, 256);
    EXPECT_EQ(consumed, 0u);
}

TEST(JpegCodec, GarbageFailsWithoutEndingTheProcess)
{
    std::vector<std::uint8_t> junk(4096, 0x5A);
    // A valid SOI, so the failure has to come from the bytes after it.
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    JpegCodec codec;
    Bitmap out;
    EXPECT_FALSE(codec.DecodeMemory(junk.data(), junk.size(), out));
    EXPECT_TRUE(out.Empty());
    EXPECT_FALSE(codec.LastError().empty());
    EXPECT_FALSE(codec.DecodeMemory(nullptr, 0, out));
}

TEST(JpegCodec, EncodesAtQuality100)
{
    const std::vector<std::uint8_t> photo = MakeTestJpeg(120, 80, 11);
    JpegCodec codec;
    Bitmap image;
    ASSERT_TRUE(codec.DecodeMemory(photo.data(), photo.size(), image));
    std::vector<std::uint8_t> encoded;
    ASSERT_TRUE(codec.Encode(image, encoded)) << codec.LastError();
    Bitmap back;
    ASSERT_TRUE(codec.DecodeMemory(encoded.data(), encoded.size(), back));
    EXPECT_GT(testing::Psnr(image.Rgb, back.Rgb), 40.0);

    // encoded still holds the last result here, so a refused Encode must clear it.
    EXPECT_FALSE(codec.Encode(Bitmap{}, encoded));
    EXPECT_EQ(codec.LastError(), "no photo to write");
    EXPECT_TRUE(encoded.empty());
}

} // namespace
} // namespace vellimar
