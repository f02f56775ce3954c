#include "formats/jpeg/JpegCodec.h"
#include "formats/jpeg/JpegMemory.h"

#include "formats/JudgeBudget.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace vellimar {

namespace {

// Largest photo the codec decodes (about 268 megapixels, 800 MB of RGB). A header from random
// card data may claim 65500 x 65500; that is refused instead of exhausting memory.
constexpr std::uint64_t MaxPixels = std::uint64_t{1} << 28;

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// codec call that started the work, which then answers false.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool sourceRanOut = false; // the input ended before the end-of-image marker
    JudgeRoom* room = nullptr; // a decode's room in the judging budget
    bool tooLarge = false;     // a decode's need is more than the whole budget, or an encode's output more than allowed
    jpeg::ScanCounter scans;
    char message[JMSG_LENGTH_MAX] = {};
};

extern "C" void OnError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt data, a stream cut short) are not failures: libjpeg goes on and fills what
// is missing with grey. Only the end of input is noted, since it means the photo's length is unknown.
extern "C" void OnMessage(j_common_ptr cinfo, int level)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        err->sourceRanOut = true;
}

void InstallErrorManager(ErrorManager& err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.emit_message = OnMessage;
}

struct DecodeProgress {
    JDIMENSION linesRead = 0;
    bool finished = false;
};

// Runs the decompression on a source already attached to `cinfo`. Kept free of objects with
// destructors, since an error jumps back into it.
bool RunDecode(jpeg_decompress_struct& cinfo, ErrorManager& err, Bitmap& out, DecodeProgress& progress,
               std::string& error)
{
    if (setjmp(err.jump)) {
        error = err.scans.Reached ? TooManyScans : err.message;
        // A photo that broke off after some rows still shows what was decoded.
        return progress.linesRead > 0;
    }
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&cinfo);
    const std::uint64_t pixels = std::uint64_t{cinfo.output_width} * cinfo.output_height;
    if (cinfo.output_components != 3 || pixels == 0 || pixels > MaxPixels) {
        error = "unsupported photo dimensions";
        return false;
    }
    // Its need, stated before it decodes: the codec's buffers and the picture.
    const std::uint64_t codecNeed = jpeg::CodecNeed(cinfo);
    if (!err.room->Take(codecNeed + pixels * 3)) {
        err.tooLarge = true;
        error = TooLargeToCheck;
        return false;
    }
    cinfo.mem->max_memory_to_use = static_cast<long>(codecNeed);
    jpeg_start_decompress(&cinfo);
    try {
        out.Rgb.resize(static_cast<std::size_t>(pixels) * 3);
    } catch (const std::bad_alloc&) {
        error = "not enough memory for the photo";
        return false;
    }
    out.Width = static_cast<int>(cinfo.output_width);
    out.Height = static_cast<int>(cinfo.output_height);
    const std::size_t stride = std::size_t{cinfo.output_width} * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.Rgb.data() + stride * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            break;
        progress.linesRead = cinfo.output_scanline;
    }
    jpeg_finish_decompress(&cinfo);
    progress.finished = true;
    return true;
}

bool Decode(jpeg_decompress_struct& cinfo, ErrorManager& err, Bitmap& out, std::string& error,
            DecodeProgress& progress)
{
    out.Width = out.Height = 0;
    const bool ok = RunDecode(cinfo, err, out, progress, error);
    if (ok && out.Height > 0 && progress.linesRead < static_cast<JDIMENSION>(out.Height) && !progress.finished)
        std::memset(out.Rgb.data() + std::size_t{progress.linesRead} * out.Width * 3, 128,
                    (static_cast<std::size_t>(out.Height) - progress.linesRead) * out.Width * 3);
    if (!ok)
        out.Clear();
    return ok;
}

// Destination appending to a vector, 64 KiB at a time. Kept free of throwing calls on libjpeg's
// side: a vector that cannot grow ends the encode through the codec's own error exit.
struct VectorDestination {
    jpeg_destination_mgr pub;
    std::vector<std::uint8_t>* out = nullptr;
    std::size_t maxBytes = 0; // 0: no bound
    bool outOfMemory = false;
    bool tooLarge = false;
    JOCTET buffer[64 * 1024];
};

bool Append(VectorDestination& dest, std::size_t count)
{
    if (dest.maxBytes != 0 && dest.out->size() + count > dest.maxBytes) {
        dest.tooLarge = true;
        return false;
    }
    try {
        dest.out->insert(dest.out->end(), dest.buffer, dest.buffer + count);
        return true;
    } catch (const std::bad_alloc&) {
        dest.outOfMemory = true;
        return false;
    }
}

extern "C" void InitDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
}

extern "C" boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    if (!Append(*dest, sizeof dest->buffer))
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
    return TRUE;
}

extern "C" void TermDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<VectorDestination*>(cinfo->dest);
    if (!Append(*dest, sizeof dest->buffer - dest->pub.free_in_buffer))
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

bool RunEncode(jpeg_compress_struct& cinfo, ErrorManager& err, const Bitmap& image, int quality,
               std::string& error)
{
    if (setjmp(err.jump)) {
        error = err.message;
        return false;
    }
    cinfo.image_width = static_cast<JDIMENSION>(image.Width);
    cinfo.image_height = static_cast<JDIMENSION>(image.Height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(image.Width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg takes non-const rows but only reads them.
        auto row = const_cast<JSAMPROW>(image.Rgb.data() + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

} // namespace

bool JpegCodec::DecodeMemory(const std::uint8_t* data, std::size_t size, Bitmap& out, std::size_t* consumed,
                             JudgeRoom* keep)
{
    lastError_.clear();
    tooLarge_ = false;
    if (consumed)
        *consumed = 0;
    if (!data || size == 0) {
        lastError_ = "no data";
        out.Clear();
        return false;
    }
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    InstallErrorManager(err);
    JudgeRoom room;
    err.room = &room;
    cinfo.err = &err.pub;
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = static_cast<long>(JudgingBudgetBytes);
    err.scans.Attach(cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    DecodeProgress progress;
    const bool ok = Decode(cinfo, err, out, lastError_, progress);
    tooLarge_ = err.tooLarge;
    // The photo's length is known only when the decoder reached its end-of-image marker itself.
    if (ok && consumed && progress.finished && !err.sourceRanOut && cinfo.src)
        *consumed = size - cinfo.src->bytes_in_buffer;
    jpeg_destroy_decompress(&cinfo);
    // The picture stays in the caller's hands: so does its room, where the caller keeps it.
    if (ok && keep) {
        room.TryResize(out.Rgb.size());
        *keep = std::move(room);
    }
    return ok;
}

bool JpegCodec::Encode(const Bitmap& image, std::vector<std::uint8_t>& out, std::size_t maxBytes)
{
    lastError_.clear();
    tooLarge_ = false;
    out.clear();
    if (image.Empty() || image.Rgb.size() < static_cast<std::size_t>(image.Width) * image.Height * 3) {
        lastError_ = "no photo to write";
        return false;
    }
    if (image.Width > JPEG_MAX_DIMENSION || image.Height > JPEG_MAX_DIMENSION) {
        lastError_ = "photo too large for JPEG";
        return false;
    }

    jpeg_compress_struct cinfo;
    ErrorManager err;
    InstallErrorManager(err);
    cinfo.err = &err.pub;
    jpeg_create_compress(&cinfo);
    auto dest = std::make_unique<VectorDestination>();
    dest->out = &out;
    dest->maxBytes = maxBytes;
    dest->pub.init_destination = InitDestination;
    dest->pub.empty_output_buffer = EmptyOutputBuffer;
    dest->pub.term_destination = TermDestination;
    cinfo.dest = &dest->pub;

    std::string error;
    const bool ok = RunEncode(cinfo, err, image, Quality, error);
    cinfo.dest = nullptr;
    jpeg_destroy_compress(&cinfo);
    if (!ok) {
        tooLarge_ = dest->tooLarge;
        lastError_ = dest->tooLarge ? "larger than allowed" : dest->outOfMemory ? "not enough memory for the photo" : error;
        out.clear();
        out.shrink_to_fit();
        return false;
    }
    return true;
}

} // namespace vellimar
