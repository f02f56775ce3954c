// What the codec alone costs for a set of photos: libjpeg decoding to RGB, and with --encode the
// re-encoding at quality 100 into files, as a scan does. The files are read into memory before the
// clock starts.
//
//   vellimar-bench-codec [--limit BYTES] [--scale 1|2|4|8] [--encode OUTDIR] FILE...
//
// --limit decodes only the first BYTES of each file. --scale N decodes at 1/N size (the scans judge
// photos from a 1/8 decode).
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include <jpeglib.h>

namespace {

// Times a batch of in-memory JPEGs through libjpeg and prints wall time, processor time, counts
// and megapixels as one line. main loads every file first, then passes each to Decode, whose
// pixels and size go straight on to Encode when an output folder was given. Both report failure as
// false: libjpeg's fatal errors reach OnError, which jumps back to the setjmp of the running call,
// so one bad photo doesn't end the run. OnError casts the jpeg_error_mgr pointer to ErrorMgr, so
// pub has to stay the first member.
struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
void OnError(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorMgr*>(c->err)->jump, 1); }
void Quiet(j_common_ptr, int) {}

// Fills rgb with packed rows of three bytes per pixel and sets w and h to the scaled size, not the
// size in the header. Input cut off after the header normally still decodes: libjpeg warns,
// supplies an end marker and fills the missing rows, so true doesn't mean the photo was complete.
bool Decode(const std::vector<std::uint8_t>& data, std::size_t size, std::vector<std::uint8_t>& rgb, int& w, int& h,
            int scale)
{
    jpeg_decompress_struct cinfo{};
    ErrorMgr err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = Quiet;
    // Has to come before the first libjpeg call that can fail, since OnError needs a filled jump
    // buffer.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(scale);
    jpeg_start_decompress(&cinfo);
    // The output size is final only after jpeg_start_decompress and rounds up: 4000 x 3000 at
    // scale 8 gives 500 x 375, so rgb takes 562,500 bytes.
    w = static_cast<int>(cinfo.output_width);
    h = static_cast<int>(cinfo.output_height);
    rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &rgb[static_cast<std::size_t>(cinfo.output_scanline) * static_cast<std::size_t>(w) * 3];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool Encode(const std::vector<std::uint8_t>& rgb, int w, int h, const std::filesystem::path& file)
{
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct cinfo{};
    ErrorMgr err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    // The file is already open here, so this path closes it as well; what was written so far stays
    // on disk.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(f);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and also set a quality, so the colour space goes
    // before this call and the quality after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(cinfo.next_scanline) * static_cast<std::size_t>(w) * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Buffered data may only reach the disk on closing, so a failed close counts as a failed
    // encode.
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t limit = 0;
    int scale = 1;
    std::filesystem::path encodeDir;
    std::vector<std::filesystem::path> files;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--limit" && a + 1 < argc)
            limit = std::stoull(argv[++a]);
        else if (arg == "--scale" && a + 1 < argc)
            scale = std::stoi(argv[++a]);
        else if (arg == "--encode" && a + 1 < argc)
            encodeDir = argv[++a];
        else
            files.emplace_back(arg);
    }
    if (files.empty()) {
        std::cerr << "usage: vellimar-bench-codec [--limit BYTES] [--scale 1|2|4|8] [--encode OUTDIR] FILE...\n";
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> photos;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        photos.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!encodeDir.empty())
        std::filesystem::create_directories(encodeDir);

    // Shared by all photos, so memory is allocated again only when a photo needs more than any
    // before it.
    std::vector<std::uint8_t> rgb;
    std::uint64_t pixels = 0;
    int decoded = 0, failed = 0;
    // Processor time of the whole process; time spent waiting for the disk shows in the wall clock
    // but not here.
    auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double cpuStart = cpuNow();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < photos.size(); ++k) {
        // A limit of 0 means the whole file. With 65536, a 3,000,000-byte photo is cut to 65536
        // and a 40,000-byte one stays whole.
        const std::size_t size = limit > 0 && photos[k].size() > limit ? limit : photos[k].size();
        int w = 0, h = 0;
        if (!Decode(photos[k], size, rgb, w, h, scale)) {
            ++failed;
            continue;
        }
        ++decoded;
        pixels += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        // Numbered by successful decodes, not by position: if the second of three photos fails,
        // the third becomes File_2.jpg.
        if (!encodeDir.empty() && !Encode(rgb, w, h, encodeDir / ("File_" + std::to_string(decoded) + ".jpg")))
            ++failed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuNow() - cpuStart;
    std::cout << "codec_seconds=" << seconds << " codec_cpu_seconds=" << cpu << " photos=" << decoded << " failed=" << failed
              << " megapixels=" << static_cast<double>(pixels) / 1e6 << "\n";
    return failed == 0 ? 0 : 1;
}
