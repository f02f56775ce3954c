// Writes a large FAT32 benchmark card directly (boot sector, FSInfo, two FATs, directories, data),
// deterministically: camera photos of realistic sizes in DCIM/100PHOTO, about half of them deleted,
// some written around live clips, and the free space filled with old non-photo data.
//
//   vellimar-bench-card --out card.img --photos DIR [--size-mib 2560] [--count 300] [--seed 1]
//                       [--cluster-kib 32] [--no-photos] [--pairs N [--piece-clusters K] [--contiguous]]
//
// With --photos, the deleted photos are also written to DIR/deleted/ and every photo is listed in
// DIR/manifest.txt, so the codec timer can work on exactly the photos the scans should bring back.
// --no-photos makes a card whose free space holds no photo (a few live clips and photos only).
// --pairs N makes a card of N pairs of deleted photos whose clusters interleave K at a time
// (default 8), as a camera leaves them after deletions; --contiguous lays the same photos out
// one after the other, for the same scans on the same photos unfragmented. --cluster-kib takes
// another cluster size (1 to 32 KiB, a power of two; 4 is what cards of 2 GB and less often get).
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t SectorSize = 512;
std::uint32_t SectorsPerCluster = 64; // 32 KB clusters unless --cluster-kib says otherwise
std::uint32_t ClusterBytes = SectorSize * SectorsPerCluster;
// The photo folder is given 32 KiB however small the clusters (room for 1000 entries).
std::uint32_t PhotoDirClusters() { return std::max<std::uint32_t>(1, 32768 / ClusterBytes); }
constexpr std::uint32_t ReservedSectors = 32;
constexpr std::uint32_t EndOfChain = 0x0FFFFFFF;

struct Rng { // xorshift64*: fast and the same on every machine
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    std::uint64_t Next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
};

void st16(std::uint8_t* p, std::uint32_t v) { p[0] = std::uint8_t(v); p[1] = std::uint8_t(v >> 8); }
void st32(std::uint8_t* p, std::uint32_t v) { st16(p, v & 0xFFFF); st16(p + 2, v >> 16); }

struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
void OnError(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); }

// An Exif segment as a camera writes one: "Exif", a big-endian TIFF header, IFD0 with make, model,
// orientation and date, IFD1 with a JPEG thumbnail of the photo.
std::vector<std::uint8_t> ExifBody(std::uint64_t seed, const std::vector<std::uint8_t>& thumbnail)
{
    std::vector<std::uint8_t> t{'M', 'M', 0, 42, 0, 0, 0, 8};
    auto put16 = [&](std::uint32_t v) { t.push_back(std::uint8_t(v >> 8)); t.push_back(std::uint8_t(v)); };
    auto put32 = [&](std::uint32_t v) { put16(v >> 16); put16(v & 0xFFFF); };
    const std::string make = "BENCH CAMERA CO", model = "BC-" + std::to_string(seed % 7 + 1),
                      date = "2026:12:16 05:" + std::to_string(10 + seed % 50) + ":00";
    const std::uint32_t makeAt = 8 + 2 + 4 * 12 + 4;
    const std::uint32_t modelAt = makeAt + std::uint32_t(make.size() + 1);
    const std::uint32_t dateAt = modelAt + std::uint32_t(model.size() + 1);
    std::uint32_t ifd1 = dateAt + std::uint32_t(date.size() + 1);
    ifd1 += ifd1 & 1;
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        put16(tag); put16(type); put32(count);
        if (type == 3 && count == 1) { put16(value); put16(0); } else put32(value);
    };
    put16(4);
    entry(0x010F, 2, std::uint32_t(make.size() + 1), makeAt);
    entry(0x0110, 2, std::uint32_t(model.size() + 1), modelAt);
    entry(0x0112, 3, 1, 1);
    entry(0x0132, 2, std::uint32_t(date.size() + 1), dateAt);
    put32(ifd1);
    for (const std::string* s : {&make, &model, &date}) {
        t.insert(t.end(), s->begin(), s->end());
        t.push_back(0);
    }
    while (t.size() < ifd1)
        t.push_back(0);
    put16(3);
    entry(0x0103, 3, 1, 6);
    entry(0x0201, 4, 1, ifd1 + 2 + 3 * 12 + 4);
    entry(0x0202, 4, 1, std::uint32_t(thumbnail.size()));
    put32(0);
    t.insert(t.end(), thumbnail.begin(), thumbnail.end());
    std::vector<std::uint8_t> body{'E', 'x', 'i', 'f', 0, 0};
    body.insert(body.end(), t.begin(), t.end());
    return body;
}

// A photo-like picture: soft gradients and shapes with sensor noise, so that the file size per
// pixel is that of a camera photo (about 0.4 bytes per pixel at quality 92). An Exif photo
// carries a 160 x 120 thumbnail of itself in its Exif segment.
std::vector<std::uint8_t> MakePhoto(int width, int height, std::uint64_t seed, bool exif)
{
    const std::vector<std::uint8_t> thumbnail =
        exif && width > 160 ? MakePhoto(160, 120, seed, false) : std::vector<std::uint8_t>{};
    Rng rng(seed);
    const double fx = 0.002 + 0.01 * rng.Unit(), fy = 0.002 + 0.01 * rng.Unit();
    const double p1 = 6.28 * rng.Unit(), p2 = 6.28 * rng.Unit();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);

    jpeg_compress_struct cinfo{};
    ErrorMgr err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        throw std::runtime_error("photo encoding failed");
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    if (exif)
        cinfo.write_JFIF_header = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    if (exif) {
        const std::vector<std::uint8_t> body = ExifBody(seed, thumbnail);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, body.data(), static_cast<unsigned>(body.size()));
    }
    Rng noise(seed ^ 0xABCDEF);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        const double sy = std::sin(y * fy + p2);
        for (int x = 0; x < width; ++x) {
            const double base = 110 + 70 * std::sin(x * fx + p1) * sy;
            const std::uint64_t n = noise.Next();
            const int grain = static_cast<int>(n & 63) - 32;
            std::uint8_t* px = &row[static_cast<std::size_t>(x) * 3];
            px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(base) + grain, 0, 255));
            px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(base * 0.8 + 30) + (static_cast<int>((n >> 8) & 31) - 16), 0, 255));
            px[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(200 - base * 0.5) + (static_cast<int>((n >> 16) & 31) - 16), 0, 255));
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

struct PhotoPlan {
    std::string Name;     // 8.3 name, e.g. IMG_0001.JPG
    int Width = 0, Height = 0;
    bool Exif = false;
    bool Deleted = false;
    bool AroundLive = false; // its clusters are split by a live clip
    std::vector<std::uint8_t> Bytes;
    std::uint32_t FirstCluster = 0;
};

struct Card {
    int fd = -1;
    std::uint32_t totalSectors = 0, fatSectors = 0, dataStart = 0, maxCluster = 0;
    std::vector<std::uint32_t> fat;

    std::uint64_t ClusterOffset(std::uint32_t c) const
    {
        return (static_cast<std::uint64_t>(dataStart) + static_cast<std::uint64_t>(c - 2) * SectorsPerCluster) * SectorSize;
    }
    void Write(std::uint64_t offset, const void* data, std::size_t size) const
    {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
            if (n <= 0)
                throw std::runtime_error("cannot write the card image");
            p += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
    }
    // Writes `bytes` over the listed clusters, in order.
    void WriteClusters(const std::vector<std::uint32_t>& clusters, const std::vector<std::uint8_t>& bytes) const
    {
        for (std::size_t k = 0; k < clusters.size(); ++k) {
            const std::size_t at = k * ClusterBytes;
            if (at >= bytes.size())
                break;
            Write(ClusterOffset(clusters[k]), bytes.data() + at, std::min<std::size_t>(ClusterBytes, bytes.size() - at));
        }
    }
    void Chain(const std::vector<std::uint32_t>& clusters)
    {
        for (std::size_t k = 0; k < clusters.size(); ++k)
            fat[clusters[k]] = k + 1 < clusters.size() ? clusters[k + 1] : EndOfChain;
    }
};

std::vector<std::uint8_t> DirEntry(const std::string& name83, std::uint8_t attr, std::uint32_t cluster,
                                   std::uint32_t size)
{
    std::vector<std::uint8_t> e(32, 0);
    std::string base = name83, ext;
    if (const auto dot = name83.find('.'); dot != std::string::npos) {
        base = name83.substr(0, dot);
        ext = name83.substr(dot + 1);
    }
    if (name83 == "." || name83 == "..") {
        base = name83;
        ext.clear();
    }
    std::memset(e.data(), ' ', 11);
    std::memcpy(e.data(), base.data(), std::min<std::size_t>(8, base.size()));
    std::memcpy(e.data() + 8, ext.data(), std::min<std::size_t>(3, ext.size()));
    e[11] = attr;
    st16(&e[14], 0x6000); // 12:00
    st16(&e[16], 0x5A21); // 2025-01-01
    st16(&e[18], 0x5A21);
    st16(&e[20], cluster >> 16);
    st16(&e[22], 0x6000);
    st16(&e[24], 0x5A21);
    st16(&e[26], cluster & 0xFFFF);
    st32(&e[28], size);
    return e;
}

std::uint32_t ClustersFor(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + ClusterBytes - 1) / ClusterBytes); }

void Usage()
{
    std::cerr << "usage: vellimar-bench-card --out IMAGE [--photos DIR] [--size-mib N] [--count N] [--seed N] [--no-photos]\n"
                 "                           [--cluster-kib K] [--pairs N [--piece-clusters K] [--contiguous]]\n";
    std::exit(2);
}

struct Options {
    std::filesystem::path Out, PhotosDir;
    std::uint64_t SizeMiB = 2560, Seed = 1;
    int Count = 300;
    bool NoPhotos = false;
    int Pairs = 0;
    std::uint32_t PieceClusters = 8;
    bool Contiguous = false;
    std::uint32_t ClusterKiB = 32;
};

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        auto value = [&]() -> std::string { if (a + 1 >= argc) Usage(); return argv[++a]; };
        if (arg == "--out") o.Out = value();
        else if (arg == "--photos") o.PhotosDir = value();
        else if (arg == "--size-mib") o.SizeMiB = std::stoull(value());
        else if (arg == "--count") o.Count = std::stoi(value());
        else if (arg == "--seed") o.Seed = std::stoull(value());
        else if (arg == "--no-photos") o.NoPhotos = true;
        else if (arg == "--pairs") o.Pairs = std::stoi(value());
        else if (arg == "--piece-clusters") o.PieceClusters = static_cast<std::uint32_t>(std::stoul(value()));
        else if (arg == "--contiguous") o.Contiguous = true;
        else if (arg == "--cluster-kib") o.ClusterKiB = static_cast<std::uint32_t>(std::stoul(value()));
        else Usage();
    }
    if (o.Out.empty() || o.SizeMiB < 64 || o.Pairs < 0 || o.PieceClusters == 0 || (o.Pairs > 0 && o.NoPhotos) ||
        o.ClusterKiB == 0 || o.ClusterKiB > 32 || (o.ClusterKiB & (o.ClusterKiB - 1)) != 0)
        Usage();
    if (o.Pairs > 0)
        o.Count = 2 * o.Pairs;
    return o;
}

// The geometry of a FAT32 card of `sizeMiB`; the number of data clusters, 0 when too few for FAT32.
std::uint32_t SizeCard(Card& card, std::uint64_t sizeMiB)
{
    card.totalSectors = static_cast<std::uint32_t>(sizeMiB * 2048);
    {
        const std::uint32_t tmp1 = card.totalSectors - ReservedSectors;
        const std::uint32_t tmp2 = (256 * SectorsPerCluster + 2) / 2;
        card.fatSectors = (tmp1 + tmp2 - 1) / tmp2;
    }
    card.dataStart = ReservedSectors + 2 * card.fatSectors;
    const std::uint32_t dataClusters = (card.totalSectors - card.dataStart) / SectorsPerCluster;
    card.maxCluster = dataClusters + 1;
    if (dataClusters < 65525)
        return 0;
    card.fat.assign(static_cast<std::size_t>(card.fatSectors) * SectorSize / 4, 0);
    card.fat[0] = 0x0FFFFFF8;
    card.fat[1] = EndOfChain;
    return dataClusters;
}

// The photos, made on every core; each depends only on its index and the seed.
std::vector<PhotoPlan> MakePhotos(const Options& o)
{
    Rng planRng(o.Seed);
    std::vector<PhotoPlan> photos(static_cast<std::size_t>(o.NoPhotos ? 20 : o.Count));
    for (std::size_t k = 0; k < photos.size(); ++k) {
        PhotoPlan& p = photos[k];
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.JPG", k + 1);
        p.Name = name;
        const double target = 0.5e6 + 9.5e6 * planRng.Unit();  // bytes: 0.5 to 10 MB, as cameras write them
        const double pixels = target / 0.42;
        p.Width = static_cast<int>(std::sqrt(pixels * 4 / 3)) / 16 * 16;
        p.Height = p.Width * 3 / 4;
        p.Exif = k % 3 != 0;
        p.Deleted = !o.NoPhotos && planRng.Below(2) == 0;
        p.AroundLive = !o.NoPhotos && planRng.Below(6) == 0;
        if (o.Pairs > 0) {
            p.Deleted = true;
            p.AroundLive = false;
        }
    }
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t k = t; k < photos.size(); k += threads)
                photos[k].Bytes = MakePhoto(photos[k].Width, photos[k].Height, o.Seed * 100003 + k, photos[k].Exif);
        });
    for (auto& th : pool)
        th.join();
    return photos;
}

// Old data everywhere first: what a used card's free space holds (no photo headers in it).
void FillWithOldData(Card& card, std::uint64_t seed, std::uint64_t imageBytes)
{
    std::vector<std::uint64_t> junk(4 * 1024 * 1024 / 8);
    Rng junkRng(seed ^ 0x5EED);
    const std::uint64_t from = static_cast<std::uint64_t>(card.dataStart) * SectorSize;
    for (std::uint64_t at = from; at < imageBytes; at += junk.size() * 8) {
        for (auto& w : junk)
            w = junkRng.Next();
        card.Write(at, junk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(junk.size() * 8, imageBytes - at)));
    }
}

// The files and folders in writing order: root (2), DCIM (3), DCIM/100PHOTO (4), then the photos
// and clips.
class Layout {
public:
    static constexpr std::uint32_t RootCluster = 2, DcimCluster = 3, PhotoDirCluster = 4;

    Layout(Card& card, std::uint64_t seed) : card_(card), rng_(seed ^ 0x1A7)
    {
        card_.Chain({RootCluster});
        card_.Chain({DcimCluster});
        std::vector<std::uint32_t> photoDir;
        for (std::uint32_t k = 0; k < PhotoDirClusters(); ++k)
            photoDir.push_back(PhotoDirCluster + k);
        card_.Chain(photoDir);
        cursor_ = PhotoDirCluster + PhotoDirClusters();
        Append(root_, DirEntry("DCIM", 0x10, DcimCluster, 0));
        Append(dcim_, DirEntry(".", 0x10, DcimCluster, 0));
        Append(dcim_, DirEntry("..", 0x10, 0, 0));
        Append(dcim_, DirEntry("100PHOTO", 0x10, PhotoDirCluster, 0));
        Append(photoDir_, DirEntry(".", 0x10, PhotoDirCluster, 0));
        Append(photoDir_, DirEntry("..", 0x10, DcimCluster, 0));
    }

    // Pairs: the second photo of a pair was written first, into every other run of K free
    // clusters, and the first one into the runs between (or both one after the other with
    // --contiguous).
    void LayPairs(std::vector<PhotoPlan>& photos, std::uint32_t pieceClusters, bool contiguous)
    {
        for (std::size_t k = 0; k + 1 < photos.size(); k += 2) {
            if (rng_.Below(4) == 0)
                cursor_ += 1 + rng_.Below(64);
            PhotoPlan& p = photos[k];
            PhotoPlan& q = photos[k + 1];
            const std::uint32_t np = ClustersFor(p.Bytes.size()), nq = ClustersFor(q.Bytes.size());
            std::vector<std::uint32_t> pc, qc;
            if (contiguous) {
                qc = Take(nq);
                pc = Take(np);
            } else {
                while (pc.size() < np || qc.size() < nq) {
                    for (std::uint32_t c : Take(std::min<std::uint32_t>(pieceClusters, nq - static_cast<std::uint32_t>(qc.size()))))
                        qc.push_back(c);
                    for (std::uint32_t c : Take(std::min<std::uint32_t>(pieceClusters, np - static_cast<std::uint32_t>(pc.size()))))
                        pc.push_back(c);
                }
            }
            Place(p, pc);
            Place(q, qc);
        }
    }

    void LayPhotos(std::vector<PhotoPlan>& photos, bool noPhotos)
    {
        for (PhotoPlan& p : photos) {
            // Old free space between photos now and then (left by files deleted long ago).
            if (rng_.Below(4) == 0)
                cursor_ += 1 + rng_.Below(64);
            if (noPhotos && rng_.Below(2) == 0)
                AddClip(32 + rng_.Below(600));
            const std::uint32_t n = ClustersFor(p.Bytes.size());
            std::vector<std::uint32_t> clusters;
            if (p.AroundLive && n >= 4) {
                // The camera found a live clip in its way and wrote the photo on both sides of it.
                clusters = Take(n * 2 / 5);
                AddClip(3 + rng_.Below(40));
                const std::vector<std::uint32_t> rest = Take(n - static_cast<std::uint32_t>(clusters.size()));
                clusters.insert(clusters.end(), rest.begin(), rest.end());
            } else {
                p.AroundLive = false;
                clusters = Take(n);
            }
            Place(p, clusters);
        }
    }

    // Live clips after the photos as well, so the free space is not one block at the end.
    void LayClipsAfter()
    {
        for (int k = 0; k < 8; ++k) {
            cursor_ += 200 + rng_.Below(2000);
            if (cursor_ + 700 < card_.maxCluster)
                AddClip(32 + rng_.Below(600));
        }
    }

    void WriteDirectories()
    {
        for (auto* dir : {&root_, &dcim_, &photoDir_}) {
            const std::uint32_t room = (dir == &photoDir_ ? PhotoDirClusters() : 1) * ClusterBytes;
            if (dir->size() > room)
                throw std::runtime_error("a directory outgrew its clusters");
            dir->resize(room, 0);
        }
        card_.Write(card_.ClusterOffset(RootCluster), root_.data(), root_.size());
        card_.Write(card_.ClusterOffset(DcimCluster), dcim_.data(), dcim_.size());
        card_.Write(card_.ClusterOffset(PhotoDirCluster), photoDir_.data(), photoDir_.size());
    }

    std::uint32_t Cursor() const { return cursor_; }
    std::uint64_t PhotoBytes = 0, DeletedBytes = 0;
    std::uint64_t DeletedClusterBytes = 0; // the deleted photos' clusters: what a quick scan must read of them

private:
    static void Append(std::vector<std::uint8_t>& dir, const std::vector<std::uint8_t>& e)
    {
        dir.insert(dir.end(), e.begin(), e.end());
    }

    std::vector<std::uint32_t> Take(std::uint32_t n)
    {
        std::vector<std::uint32_t> c;
        for (std::uint32_t k = 0; k < n; ++k)
            c.push_back(cursor_++);
        if (cursor_ > card_.maxCluster)
            throw std::runtime_error("the photos do not fit on the card; take a larger --size-mib");
        return c;
    }

    void AddClip(std::uint32_t clusters)
    {
        char name[32];
        std::snprintf(name, sizeof name, "CLIP%04d.MOV", ++clipNo_);
        const std::vector<std::uint32_t> c = Take(clusters);
        card_.Chain(c);
        Append(root_, DirEntry(name, 0x20, c.front(), clusters * ClusterBytes - 100));
    }

    // Writes a photo into `clusters` with its entry; a deleted one's FAT entries stay cleared, so
    // its clusters are free.
    void Place(PhotoPlan& p, const std::vector<std::uint32_t>& clusters)
    {
        p.FirstCluster = clusters.front();
        card_.WriteClusters(clusters, p.Bytes);
        std::vector<std::uint8_t> e = DirEntry(p.Name, 0x20, p.FirstCluster, static_cast<std::uint32_t>(p.Bytes.size()));
        if (p.Deleted) {
            e[0] = 0xE5;
            DeletedBytes += p.Bytes.size();
            DeletedClusterBytes += std::uint64_t{ClustersFor(p.Bytes.size())} * ClusterBytes;
        } else {
            card_.Chain(clusters);
        }
        Append(photoDir_, e);
        PhotoBytes += p.Bytes.size();
    }

    Card& card_;
    Rng rng_;
    std::uint32_t cursor_ = 5;
    int clipNo_ = 0;
    std::vector<std::uint8_t> root_, dcim_, photoDir_;
};

// Boot sector, FSInfo and their backups (the reserved area is otherwise zero), then both FATs.
void WriteBootAndFats(Card& card, std::uint64_t seed, std::uint32_t freeClusters, std::uint32_t nextFree)
{
    std::vector<std::uint8_t> reserved(static_cast<std::size_t>(ReservedSectors) * SectorSize, 0);
    std::uint8_t* b = reserved.data();
    const std::uint8_t jump[3] = {0xEB, 0x58, 0x90};
    std::memcpy(b, jump, 3);
    std::memcpy(b + 3, "MSWIN4.1", 8);
    st16(b + 11, SectorSize);
    b[13] = static_cast<std::uint8_t>(SectorsPerCluster);
    st16(b + 14, ReservedSectors);
    b[16] = 2;
    b[21] = 0xF8;
    st16(b + 24, 63);
    st16(b + 26, 255);
    st32(b + 32, card.totalSectors);
    st32(b + 36, card.fatSectors);
    st32(b + 44, Layout::RootCluster);
    st16(b + 48, 1);
    st16(b + 50, 6);
    b[64] = 0x80;
    b[66] = 0x29;
    st32(b + 67, static_cast<std::uint32_t>(0x5A5A0000 + seed));
    std::memcpy(b + 71, "NO NAME    ", 11);
    std::memcpy(b + 82, "FAT32   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    std::uint8_t* fsinfo = b + SectorSize;
    st32(fsinfo, 0x41615252);
    st32(fsinfo + 484, 0x61417272);
    st32(fsinfo + 488, freeClusters);
    st32(fsinfo + 492, nextFree <= card.maxCluster ? nextFree : 2);
    st32(fsinfo + 508, 0xAA550000);
    std::memcpy(b + 6 * SectorSize, b, 2 * SectorSize);
    card.Write(0, reserved.data(), reserved.size());
    for (int copy = 0; copy < 2; ++copy) {
        std::vector<std::uint8_t> bytes(card.fat.size() * 4);
        for (std::size_t k = 0; k < card.fat.size(); ++k)
            st32(&bytes[k * 4], card.fat[k]);
        card.Write((static_cast<std::uint64_t>(ReservedSectors) + static_cast<std::uint64_t>(copy) * card.fatSectors) * SectorSize,
                   bytes.data(), bytes.size());
    }
}

// DIR/manifest.txt lists every photo; DIR/deleted/ holds the deleted ones.
void WriteManifest(const std::filesystem::path& photosDir, const std::vector<PhotoPlan>& photos)
{
    std::filesystem::create_directories(photosDir / "deleted");
    std::ofstream manifest(photosDir / "manifest.txt");
    manifest << "# name bytes width height deleted around_live first_cluster\n";
    for (const PhotoPlan& p : photos) {
        manifest << p.Name << ' ' << p.Bytes.size() << ' ' << p.Width << ' ' << p.Height << ' '
                 << p.Deleted << ' ' << p.AroundLive << ' ' << p.FirstCluster << '\n';
        if (p.Deleted) {
            std::ofstream f(photosDir / "deleted" / p.Name, std::ios::binary);
            f.write(reinterpret_cast<const char*>(p.Bytes.data()), static_cast<std::streamsize>(p.Bytes.size()));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const Options o = ParseOptions(argc, argv);
    SectorsPerCluster = o.ClusterKiB * 1024 / SectorSize;
    ClusterBytes = o.ClusterKiB * 1024;
    Card card;
    const std::uint32_t dataClusters = SizeCard(card, o.SizeMiB);
    if (dataClusters == 0) {
        std::cerr << "a FAT32 card needs at least 65525 clusters; take a larger --size-mib or a smaller --cluster-kib\n";
        return 2;
    }
    std::vector<PhotoPlan> photos = MakePhotos(o);

    card.fd = ::open(o.Out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (card.fd < 0) {
        std::cerr << "cannot create " << o.Out << "\n";
        return 1;
    }
    const std::uint64_t imageBytes = static_cast<std::uint64_t>(card.totalSectors) * SectorSize;
    FillWithOldData(card, o.Seed, imageBytes);

    Layout layout(card, o.Seed);
    if (o.Pairs > 0)
        layout.LayPairs(photos, o.PieceClusters, o.Contiguous);
    else
        layout.LayPhotos(photos, o.NoPhotos);
    layout.LayClipsAfter();
    layout.WriteDirectories();

    std::uint32_t freeClusters = 0;
    for (std::uint32_t c = 2; c <= card.maxCluster; ++c)
        freeClusters += card.fat[c] == 0;
    WriteBootAndFats(card, o.Seed, freeClusters, layout.Cursor());
    ::close(card.fd);

    int deleted = 0, around = 0, deletedAround = 0;
    std::uint64_t maxPixels = 0;
    for (const PhotoPlan& p : photos) {
        deleted += p.Deleted;
        around += p.AroundLive;
        deletedAround += p.Deleted && p.AroundLive;
        maxPixels = std::max<std::uint64_t>(maxPixels, static_cast<std::uint64_t>(p.Width) * p.Height);
    }
    if (!o.PhotosDir.empty())
        WriteManifest(o.PhotosDir, photos);
    // One line of key=value pairs for the benchmark script.
    std::cout << "image_bytes=" << imageBytes << " fat_bytes=" << card.fatSectors * SectorSize
              << " clusters=" << dataClusters << " free_clusters=" << freeClusters
              << " photos=" << photos.size() << " deleted=" << (o.NoPhotos ? 0 : deleted)
              << " around_live=" << around << " deleted_around_live=" << deletedAround
              << " photo_bytes=" << layout.PhotoBytes << " deleted_bytes=" << layout.DeletedBytes
              << " deleted_cluster_bytes=" << layout.DeletedClusterBytes << " cluster_bytes=" << ClusterBytes
              << " dir_bytes=" << (2 + PhotoDirClusters()) * ClusterBytes << " reserved_bytes=" << ReservedSectors * SectorSize
              << " max_pixels=" << maxPixels << "\n";
    return 0;
}
