#include "formats/jpeg/JpegCodec.h"
#include "tests/fixtures/CardBuilder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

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
    std::size_t consumed = 99;
    ASSERT_TRUE(codec.DecodeMemory(photo.data(), photo.size() * 2 / 3, out, &consumed));
    EXPECT_EQ(out.Width, 256);
    EXPECT_EQ(consumed, 0u);
}

TEST(JpegCodec, GarbageFailsWithoutEndingTheProcess)
{
    std::vector<std::uint8_t> junk(4096, 0x5A);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    JpegCodec codec;
    Bitmap out;
    EXPECT_FALSE(codec.DecodeMemory(junk.data(), junk.size(), out));
    EXPECT_TRUE(out.Empty());
    EXPECT_FALSE(codec.LastError().empty());
    testing::TempDir dir;
    EXPECT_FALSE(codec.DecodeFile(dir / "missing.jpg", out));
}

TEST(JpegCodec, EncodesAtQuality100AndNeverReplaces)
{
    const std::vector<std::uint8_t> photo = MakeTestJpeg(120, 80, 11);
    JpegCodec codec;
    Bitmap image;
    ASSERT_TRUE(codec.DecodeMemory(photo.data(), photo.size(), image));
    testing::TempDir dir;
    ASSERT_TRUE(codec.EncodeFile(image, dir / "File_1.jpg")) << codec.LastError();
    Bitmap back;
    ASSERT_TRUE(codec.DecodeFile(dir / "File_1.jpg", back));
    EXPECT_GT(testing::Psnr(image.Rgb, back.Rgb), 40.0);

    const auto before = testing::ReadFileBytes(dir / "File_1.jpg");
    EXPECT_FALSE(codec.EncodeFile(image, dir / "File_1.jpg"));
    EXPECT_EQ(testing::ReadFileBytes(dir / "File_1.jpg"), before);
}

// A write that the system refuses midway (here a file-size limit, as a full disk would) removes
// the partial file and names the cause.
TEST(JpegCodec, FailedWriteRemovesThePartialFile)
{
    JpegCodec codec;
    Bitmap image;
    image.Width = 1000;
    image.Height = 1000;
    image.Rgb.resize(3000000);
    for (std::size_t i = 0; i < image.Rgb.size(); ++i)
        image.Rgb[i] = static_cast<std::uint8_t>(i * 7919 % 251); // noise: a large file
    testing::TempDir dir;

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = codec.EncodeFile(image, dir / "File_2.jpg");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "File_2.jpg"));
    EXPECT_EQ(codec.LastError(), "Could not write File_2.jpg to " + dir.Path().string() + ": File too large");

    EXPECT_FALSE(codec.EncodeFile(image, dir / "gone" / "File_3.jpg"));
    EXPECT_NE(codec.LastError().find("No such file or directory"), std::string::npos);
}

} // namespace
} // namespace vellimar
