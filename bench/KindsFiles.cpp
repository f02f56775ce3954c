// vellimar-bench-kinds-files OUTDIR PAIRS SEED: the camera files of the photographer's card:
// PAIRS RAW+JPEG pairs as cameras write them (DNG and NEF in turn, 4000 x 3000 sensor pixels, so
// 24 MB of raw data, with a JPEG preview; the JPEG beside it 3000 x 2000), and the JPEGs the
// script turns into HEIC pictures with heif-enc. The clips are made by ffmpeg in bench/kinds.sh.
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/RawMaker.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

void Write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vellimar::testing;
    if (argc != 4) {
        std::fprintf(stderr, "usage: vellimar-bench-kinds-files OUTDIR PAIRS SEED\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const int pairs = std::atoi(argv[2]);
    const auto seed = static_cast<std::uint32_t>(std::atoi(argv[3]));
    std::filesystem::create_directories(out);
    for (int i = 0; i < pairs; ++i) {
        const bool nef = i % 2 == 1;
        char stem[32];
        std::snprintf(stem, sizeof stem, nef ? "DSC_%04d" : "IMG_%04d", i + 1);
        const RawFile raw = MakeTiffRaw(nef ? RawLayout::Nef : RawLayout::Dng, 4000, 3000, 1600, seed + static_cast<std::uint32_t>(i));
        Write(out / (std::string(stem) + (nef ? ".NEF" : ".DNG")), raw.Bytes);
        Write(out / (std::string(stem) + ".JPG"), MakeCameraJpeg(3000, 2000, seed + 1000 + static_cast<std::uint32_t>(i)));
        // Every other pair also gives a picture for the phone's HEIC.
        if (i % 2 == 0)
            Write(out / ("heic-source-" + std::to_string(i) + ".jpg"),
                  MakeCameraJpeg(2400, 1600, seed + 2000 + static_cast<std::uint32_t>(i), FirstSegment::Exif, 20));
    }
    return 0;
}
