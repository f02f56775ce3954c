// make_fuzz_seeds SEEDS_DIR [--photos]: writes seed inputs for every fuzz target, made from real
// photos of every kind and from small real cards (mkfs.fat + mtools; mkfs.exfat + exfat-fuse, which
// needs root) with a camera layout and deleted photos, and this program's regression cases beside
// SEEDS_DIR (its parent's regressions/). --photos: the photos and the regression cases only.
#include "filesystems/Volume.h"
#include "filesystems/exfat/ExFatEntries.h"
#include "filesystems/fat/DirEntry.h"
#include "tests/fixtures/CameraPhoto.h"
#include "tests/fixtures/CardBuilder.h"
#include "tests/fixtures/ExFatCardBuilder.h"
#include "tests/fuzz/FuzzVolume.h"

#include <cstdio>
#include <cstring>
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

// A smooth test pattern with some detail, for the photos coded every way the codec can.
std::vector<std::uint8_t> Coded(int width, int height, JpegCoding coding, int restartRows = 0)
{
    return EncodeTestJpeg(width, height, 85, true, restartRows, {}, [&](int y, std::uint8_t* row) {
        for (int x = 0; x < width; ++x) {
            row[3 * x] = static_cast<std::uint8_t>(x * 255 / width);
            row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height);
            row[3 * x + 2] = static_cast<std::uint8_t>(((x / 4) ^ (y / 4)) * 37);
        }
    }, coding);
}

// One photo of every kind the tests make: JFIF, Exif with a thumbnail, quantisation tables first,
// XMP first, restart markers, 4:2:0 and 4:4:4, greyscale, progressive, tables made for the picture.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Photos()
{
    return {
        {"jfif", MakeTestJpeg(96, 64, 1)},
        {"exif", MakeTestJpeg(96, 64, 2, true)},
        {"camera_exif_thumbnail", MakeCameraJpeg(128, 96, 3, FirstSegment::Exif, 20)},
        {"dqt_first", MakeCameraJpeg(96, 64, 4, FirstSegment::Dqt, 20)},
        {"xmp_first", MakeCameraJpeg(96, 64, 5, FirstSegment::Xmp, 20)},
        {"restart_markers", MakeTestJpeg(96, 64, 6, false, 0, 90, 1, 8)},
        {"sampling_420", Coded(80, 48, JpegCoding::Baseline420)},
        {"sampling_444", Coded(80, 48, JpegCoding::Baseline444)},
        {"greyscale", Coded(80, 48, JpegCoding::Greyscale)},
        {"progressive", Coded(80, 48, JpegCoding::Progressive)},
        {"several_dht_tables", Coded(80, 48, JpegCoding::OptimizedTables, 2)},
    };
}

// This photo with one more Huffman table than it uses, 200 one-bit codes: the codec accepts it.
std::vector<std::uint8_t> WithTableOf200OneBitCodes(std::vector<std::uint8_t> photo)
{
    std::vector<std::uint8_t> segment{0xFF, 0xC4, 0x00, 219, 0x13, 200};
    segment.resize(segment.size() + 15 + 200, 0);
    photo.insert(photo.begin() + 2, segment.begin(), segment.end());
    return photo;
}

// A seam-search input: cluster size, piece clusters, window, the first photo's length, both photos.
std::vector<std::uint8_t> SeamInput(const std::vector<std::uint8_t>& p, const std::vector<std::uint8_t>& q,
                                    std::uint8_t clusterShift, std::uint8_t pieces, bool smallWindow)
{
    std::vector<std::uint8_t> in{clusterShift, static_cast<std::uint8_t>(pieces - 1),
                                 static_cast<std::uint8_t>(smallWindow), static_cast<std::uint8_t>(p.size()),
                                 static_cast<std::uint8_t>(p.size() >> 8)};
    in.insert(in.end(), p.begin(), p.end());
    in.insert(in.end(), q.begin(), q.end());
    return in;
}

// A directory cluster whose deleted photo kept only the first part of its long name (13 units, no
// end): the camera reused the slots of the later parts for a live file's entry.
std::vector<std::uint8_t> LongNameCutShort()
{
    std::vector<std::uint8_t> dir(512, 0);
    const char* shortName = "\xE5OLIDA~1JPG";
    std::uint8_t* lfn = dir.data();
    lfn[0] = 0xE5;
    const char16_t* part = u"Holiday photo";
    const std::size_t at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < 13; ++i) {
        lfn[at[i]] = static_cast<std::uint8_t>(part[i]);
        lfn[at[i] + 1] = 0;
    }
    lfn[11] = 0x0F;
    std::uint8_t* entry = dir.data() + 32;
    std::memcpy(entry, shortName, 11);
    lfn[13] = vellimar::ShortNameChecksum(entry);
    entry[11] = 0x20;
    entry[26] = 5;
    entry[28] = 0x00;
    entry[29] = 0x10;
    return dir;
}

// fuzz_bootsector: the name the system gives the file system (1 FAT, 2 FAT32, 3 exFAT), then the
// card's first 4 KiB.
std::vector<std::uint8_t> BootSectorSeed(std::uint8_t name, const std::vector<std::uint8_t>& image)
{
    std::vector<std::uint8_t> seed{name};
    seed.insert(seed.end(), image.begin(), image.begin() + 4096);
    return seed;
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
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: make_fuzz_seeds SEEDS_DIR [--photos]\n");
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path regressions = out.parent_path() / "regressions";
    // The targets over photos: every kind, and this photo with a table that is no code.
    const auto photos = Photos();
    for (const auto& [name, photo] : photos) {
        for (const char* target : {"fuzz_jpeg_markers", "fuzz_entropy", "fuzz_judge"})
            Write(out / target / name, photo);
    }
    for (std::size_t i = 0; i + 1 < photos.size(); ++i)
        Write(out / "fuzz_seam" / (photos[i].first + "_and_" + photos[i + 1].first),
              SeamInput(photos[i].second, photos[i + 1].second, static_cast<std::uint8_t>(i % 2), 1 + i % 3, i % 2 == 0));
    const std::vector<std::uint8_t> badTable = WithTableOf200OneBitCodes(photos[0].second);
    for (const char* target : {"fuzz_jpeg_markers", "fuzz_entropy", "fuzz_judge"})
        Write(regressions / target / "unused_table_of_200_one_bit_codes", badTable);
    Write(regressions / "fuzz_seam" / "unused_table_of_200_one_bit_codes",
          SeamInput(badTable, photos[1].second, 0, 1, false));
    Write(regressions / "fuzz_fat_entries" / "deleted_long_name_cut_short", LongNameCutShort());
    if (argc == 3 && std::string(argv[2]) == "--photos")
        return 0;
    TempDir tmp;
    for (bool exif : {false, true}) {
        const std::string name = std::string("card_exfat") + (exif ? "_exif" : "_jfif");
        std::vector<std::uint8_t> dir;
        const std::vector<std::uint8_t> image = MakeExFatCard(tmp / (name + ".img"), exif, &dir);
        const std::vector<std::uint8_t> patches = vellimar::fuzzing::PatchesFromVolume(image);
        Write(out / "fuzz_quickscan" / name, patches);
        Write(out / "fuzz_deepscan" / name, patches);
        if (!exif) {
            Write(out / "fuzz_exfat_entries" / name, dir);
            Write(out / "fuzz_geometry" / name, std::vector<std::uint8_t>(image.begin(), image.begin() + 4096));
            Write(out / "fuzz_bootsector" / name, BootSectorSeed(3, image));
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
                Write(out / "fuzz_fat_entries" / name, dir);
            const std::vector<std::uint8_t> patches = vellimar::fuzzing::PatchesFromVolume(image);
            Write(out / "fuzz_quickscan" / name, patches);
            Write(out / "fuzz_deepscan" / name, patches);
            if (!exif) {
                Write(out / "fuzz_geometry" / name, std::vector<std::uint8_t>(image.begin(), image.begin() + 4096));
                Write(out / "fuzz_bootsector" / name, BootSectorSeed(fat == 32 ? 2 : 1, image));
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
