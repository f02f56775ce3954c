// make_fuzz_seeds OUT_DIR: writes seed inputs for every fuzz target, made from small real cards
// (mkfs.fat + mtools; mkfs.exfat + exfat-fuse, which needs root) with a camera layout and deleted
// photos.
#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFatEntries.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fuzz/FuzzVolume.h"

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
    format.SizeMiB = fat == 32 ? 40 : fat == 12 ? 1 : 4; // FAT12: fewer than 4085 clusters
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

// A 4 MiB exFAT card of 4 KiB clusters, the same camera layout, a photo written into the holes
// between spacer files (a FAT chain) and deleted. `dirBytes` gets the cluster of the camera folder.
std::vector<std::uint8_t> MakeExFatCard(const fs::path& image, bool exif, std::vector<std::uint8_t>* dirBytes)
{
    ExFatCardBuilder card(image, {.SizeMiB = 4, .ClusterKiB = 4});
    card.Mount();
    card.MakeDir("DCIM/100TEST");
    card.Put("DCIM/100TEST/IMG_0001.JPG", MakeTestJpeg(64, 48, 1, exif));
    card.Put("DCIM/100TEST/Holiday at the sea \u2013 \u00C6r\u00F8.jpg", MakeTestJpeg(64, 64, 2, exif));
    card.Put("DCIM/100TEST/IMG_0003.JPG", MakeTestJpeg(48, 48, 3, exif));
    card.Put("notes.txt", std::vector<std::uint8_t>(700, 'x'));
    for (int i = 0; i < 8; ++i)
        card.Put("S" + std::to_string(i), std::vector<std::uint8_t>(4096, std::uint8_t(i)));
    for (int i = 1; i < 8; i += 2)
        card.Delete("S" + std::to_string(i));
    card.Put("DCIM/100TEST/Pieces.jpeg", MakeTestJpeg(96, 96, 5, exif, 3 * 4096));
    card.Delete("DCIM/100TEST/IMG_0001.JPG");
    card.Delete("DCIM/100TEST/Holiday at the sea \u2013 \u00C6r\u00F8.jpg");
    card.Delete("DCIM/100TEST/Pieces.jpeg");
    card.MakeDir("OLD");
    card.Put("OLD/IMG_0100.JPG", MakeTestJpeg(40, 40, 4, exif));
    card.DeleteTree("OLD");
    card.Unmount();
    card.Check();
    std::vector<std::uint8_t> bytes = card.ReadImage();
    if (dirBytes) {
        // The 4 KiB cluster that holds the first deleted entry set.
        for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            vellimar::exfat::EntrySet set;
            if (bytes[at] == 0x05 &&
                vellimar::exfat::ReadEntrySet(bytes.data() + at, bytes.size() - at, set) ==
                    vellimar::exfat::SetStatus::Whole) {
                const std::size_t start = at / 4096 * 4096;
                dirBytes->assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(start + 4096));
                break;
            }
        }
        if (dirBytes->empty())
            throw std::runtime_error("no deleted entry set on the exFAT seed card");
    }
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
    for (bool exif : {false, true}) {
        const std::string name = std::string("card_exfat") + (exif ? "_exif" : "_jfif");
        std::vector<std::uint8_t> dir;
        const std::vector<std::uint8_t> image = MakeExFatCard(tmp / (name + ".img"), exif, &dir);
        const std::vector<std::uint8_t> patches = vellimar::fuzzing::PatchesFromVolume(image);
        Write(out / "fuzz_quickscan" / name, patches);
        Write(out / "fuzz_deepscan" / name, patches);
        if (!exif) {
            Write(out / "fuzz_direntries" / name, dir);
            Write(out / "fuzz_geometry" / name, std::vector<std::uint8_t>(image.begin(), image.begin() + 4096));
            // fuzz_fat: two bytes of cluster count, then the first sectors of the FAT (sector 2048).
            std::vector<std::uint8_t> fat{0x00, 0x02};
            fat.insert(fat.end(), image.begin() + 2048 * 512, image.begin() + 2048 * 512 + 2048);
            Write(out / "fuzz_fat" / name, fat);
        }
    }
    for (int fat : {12, 16, 32}) {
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
