// make_fuzz_seeds OUT_DIR: writes seed inputs for every fuzz target, made from small real cards
// (mkfs.fat + mtools) with a camera layout and deleted photos.
#include "tests/fixtures/CardBuilder.h"
#include "tests/fuzz/FuzzVolume.h"
#include "volume/Volume.h"

#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <string>

using namespace vellimar::testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> MakeCard(const fs::path& image, int fat, bool exif, std::vector<std::uint8_t>* dirBytes = nullptr)
{
    CardFormat format;
    format.FatType = fat;
    // mtools takes a FAT with fewer than 65525 clusters for FAT16, so the FAT32 card is a real
    // 40 MiB one whose files sit in its first megabytes; the fuzz volume keeps its first 4 MiB.
    format.SizeMiB = fat == 32 ? 40 : 4;
    format.SectorsPerCluster = 1;
    CardBuilder card(image, format);
    card.MakeDir("DCIM");
    card.MakeDir("DCIM/100TEST");
    card.Put("DCIM/100TEST/IMG_0001.JPG", MakeTestJpeg(64, 48, 1, exif));
    card.Put("DCIM/100TEST/Holiday at the sea.jpg", MakeTestJpeg(64, 64, 2, exif));
    card.Put("DCIM/100TEST/IMG_0003.JPG", MakeTestJpeg(48, 48, 3, exif));
    card.Put("notes.txt", std::vector<std::uint8_t>(700, 'x'));
    card.Delete("DCIM/100TEST/IMG_0001.JPG");
    card.Delete("DCIM/100TEST/Holiday at the sea.jpg");
    card.MakeDir("OLD");
    card.Put("OLD/IMG_0100.JPG", MakeTestJpeg(40, 40, 4, exif));
    card.DeleteTree("OLD");
    if (dirBytes) {
        // The camera folder's first cluster, with its deleted long-named entries.
        vellimar::Volume v;
        v.DetectFileSystem(image.string());
        v.Geometry.FileSystemType = static_cast<std::uint8_t>(fat);
        if (!v.ReadVolumeGeometry())
            throw std::runtime_error("seed card geometry");
        dirBytes->assign(static_cast<std::size_t>(v.Geometry.ClusterBytes()), 0);
        const std::uint32_t cluster = card.Clusters("DCIM/100TEST").front();
        v.ReadSectors(static_cast<std::uint64_t>(v.ClusterToSector(cluster)), dirBytes->data(),
                      v.Geometry.ClusterBytes());
    }
    std::vector<std::uint8_t> bytes = card.ReadImage();
    bytes.resize(vellimar::fuzzing::FuzzVolumeBytes);
    return bytes;
}

void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    fs::create_directories(file.parent_path());
    WriteFileBytes(file, bytes);
    std::printf("%s (%zu bytes)\n", file.c_str(), bytes.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUT_DIR\n");
        return 2;
    }
    const fs::path out = argv[1];
    TempDir tmp;
    for (int fat : {16, 32}) {
        for (bool exif : {false, true}) {
            const std::string name = "card_fat" + std::to_string(fat) + (exif ? "_exif" : "_jfif");
            std::vector<std::uint8_t> dir;
            const std::vector<std::uint8_t> image = MakeCard(tmp / (name + ".img"), fat, exif, &dir);
            if (!exif)
                Write(out / "fuzz_direntries" / name, dir);
            const std::vector<std::uint8_t> patches = vellimar::fuzzing::PatchesFromVolume(image);
            Write(out / "fuzz_quickscan" / name, patches);
            Write(out / "fuzz_deepscan" / name, patches);
            if (!exif) {
                Write(out / "fuzz_geometry" / name, std::vector<std::uint8_t>(image.begin(), image.begin() + 4096));
                // fuzz_fat: two bytes of cluster count, then the first sectors of the first FAT.
                const std::size_t reserved = image[14] | image[15] << 8;
                std::vector<std::uint8_t> fat{0x00, 0x20};
                fat.insert(fat.end(), image.begin() + static_cast<std::ptrdiff_t>(reserved * 512),
                           image.begin() + static_cast<std::ptrdiff_t>(reserved * 512 + 2048));
                Write(out / "fuzz_fat" / name, fat);
            }
        }
    }
    return 0;
}
