#include "formats/jpeg/PhotoJudge.h"
#include "formats/jpeg/JpegMarkers.h"
#include "formats/jpeg/JpegMemory.h"

#include "formats/Format.h"
#include "formats/JudgeBudget.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace vellimar {

namespace {

// Largest photo judged (about 268 megapixels), the same bound the codec decodes at full size:
// a header from random card data may claim 65500 x 65500. What one judgement may take besides is
// the room it is given in the judging budget (JudgeBudget.h).
constexpr std::uint64_t MaxPixels = std::uint64_t{1} << 28;
// Used both to shrink the decode and to turn its rows back into full-size ones: a 4000 x 3000
// photo decodes to 500 x 375.
constexpr int Scale = 8;
// A source is fed to the decoder in pieces of this size. The codec's fast Huffman path needs a few KiB
// of input in hand for each block row it decodes; with the 4 KiB pieces of its stdio source it took
// the slow path for a quarter of every photo.
constexpr std::size_t FilePiece = 256 * 1024;

struct JudgeErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    const std::uint64_t* fed = nullptr; // bytes handed to the decoder, when judging a source in pieces
    std::size_t memorySize = 0;
    PhotoJudgement* judgement = nullptr;
    JudgeRoom* room = nullptr;   // the decode's room in the judging budget, taken once its need is known
    jpeg::ScanCounter scans;
    bool tooLarge = false;       // its need is more than the whole budget: not decoded
    bool problemSeen = false;
    bool sourceRanOut = false;
    char message[JMSG_LENGTH_MAX] = {};
};

std::size_t InputPosition(j_common_ptr common, const JudgeErrors& err)
{
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (!cinfo->src)
        return 0;
    std::size_t taken = 0;
    if (err.fed) {
        taken = static_cast<std::size_t>(*err.fed);
    } else {
        taken = err.memorySize;
    }
    return taken >= cinfo->src->bytes_in_buffer ? taken - cinfo->src->bytes_in_buffer : 0;
}

// The first warning or error fixes how far the photo was sound.
void NoteProblem(j_common_ptr common, JudgeErrors& err)
{
    if (err.problemSeen)
        return;
    err.problemSeen = true;
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    PhotoJudgement& j = *err.judgement;
    j.SoundBytes = InputPosition(common, err);
    const std::uint64_t rows = std::uint64_t{cinfo->output_scanline} * Scale;
    j.SoundRows = static_cast<int>(std::min<std::uint64_t>(rows, static_cast<std::uint64_t>(std::max(j.Height, 0))));
    char text[JMSG_LENGTH_MAX] = {};
    (*common->err->format_message)(common, text);
    j.FirstProblem = err.scans.Reached ? TooManyScans : text;
}

// libjpeg requires that error_exit never returns, hence the jump to RunJudge's setjmp. The problem
// is noted first, while the decoder's position still shows where it stopped.
extern "C" void JudgeOnError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JudgeErrors*>(cinfo->err);
    NoteProblem(cinfo, *err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Returning lets the decode go on after a warning, so later warnings are still counted although
// only the first sets the sound position.
extern "C" void JudgeOnMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return; // trace messages
    auto* err = reinterpret_cast<JudgeErrors*>(cinfo->err);
    cinfo->err->num_warnings++;
    err->judgement->Warnings += 1;
    // Kept apart from other warnings because the decoder then gets a made-up end marker and can
    // finish as if the photo were complete.
    if (cinfo->err->msg_code == JWRN_JPEG_EOF)
        err->sourceRanOut = true;
    NoteProblem(cinfo, *err);
}

// The decode proper, on a source already attached. Free of objects with destructors, since an
// error jumps back into it. Returns true when the decode began (start_decompress succeeded).
bool RunJudge(jpeg_decompress_struct& cinfo, JudgeErrors& err, Bitmap& picture, JSAMPROW scratch[1],
              bool& started, bool& finished)
{
    if (setjmp(err.jump))
        return started;
    PhotoJudgement& j = *err.judgement;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK)
        return false;
    j.Width = static_cast<int>(cinfo.image_width);
    j.Height = static_cast<int>(cinfo.image_height);
    if (std::uint64_t{cinfo.image_width} * cinfo.image_height > MaxPixels || cinfo.num_components == 4)
        return false;
    cinfo.out_color_space = JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = Scale;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    // Its need, stated before it decodes: the codec's buffers and the reduced-scale picture.
    jpeg_calc_output_dimensions(&cinfo);
    const std::uint64_t codecNeed = jpeg::CodecNeed(cinfo);
    const std::uint64_t pictureNeed = std::uint64_t{cinfo.output_width} * cinfo.output_height * 3;
    if (!err.room->Take(codecNeed + pictureNeed)) {
        err.tooLarge = true;
        return false;
    }
    cinfo.mem->max_memory_to_use = static_cast<long>(codecNeed);
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != 3 || cinfo.output_width == 0 || cinfo.output_height == 0)
        return false;
    started = true;
    picture.Width = static_cast<int>(cinfo.output_width);
    picture.Height = static_cast<int>(cinfo.output_height);
    picture.Rgb.assign(std::size_t{cinfo.output_width} * cinfo.output_height * 3, 128);
    const std::size_t stride = std::size_t{cinfo.output_width} * 3;
    while (cinfo.output_scanline < cinfo.output_height) {
        scratch[0] = picture.Rgb.data() + stride * cinfo.output_scanline;
        if (jpeg_read_scanlines(&cinfo, scratch, 1) != 1)
            break;
    }
    jpeg_finish_decompress(&cinfo);
    finished = true;
    return true;
}

PhotoJudgement Judge(jpeg_decompress_struct& cinfo, JudgeErrors& err, Bitmap* thumbnail)
{
    PhotoJudgement j;
    err.judgement = &j;
    Bitmap local;
    Bitmap& picture = thumbnail ? *thumbnail : local;
    picture.Width = picture.Height = 0;
    picture.Rgb.clear();
    JSAMPROW rows[1] = {nullptr};
    bool started = false;
    bool finished = false;
    bool began = false;
    try {
        began = RunJudge(cinfo, err, picture, rows, started, finished);
    } catch (const std::bad_alloc&) {
        began = false;
        j.FirstProblem = "not enough memory for the photo";
    }
    const std::size_t position = InputPosition(reinterpret_cast<j_common_ptr>(&cinfo), err);
    if (err.tooLarge || err.scans.Reached) {
        // A photo by its header, but never checked: not whole, and nothing of it decoded.
        j.Verdict = PhotoVerdict::Partial;
        j.NotChecked = true;
        j.SoundBytes = 0;
        j.SoundRows = 0;
        j.FirstProblem = err.tooLarge ? TooLargeToCheck : TooManyScans;
        picture.Clear();
        return j;
    }
    if (!began) {
        j.Verdict = PhotoVerdict::NotAPhoto;
        if (!err.problemSeen) {
            j.SoundBytes = position;
            if (j.FirstProblem.empty())
                j.FirstProblem = "not a photo the codec can decode";
        }
        picture.Clear();
        return j;
    }
    j.ReachedEnd = finished && !err.sourceRanOut;
    if (finished && !err.problemSeen && j.ReachedEnd) {
        j.Verdict = PhotoVerdict::Clean;
        j.Length = position;
        j.SoundBytes = position;
        j.SoundRows = j.Height;
        return j;
    }
    j.Verdict = PhotoVerdict::Partial;
    if (!err.problemSeen) {
        // Not expected (a decode that stops early always says why), but never called clean.
        j.SoundBytes = position;
        j.SoundRows = std::min(j.Height, static_cast<int>(cinfo.output_scanline) * Scale);
        j.FirstProblem = "the decode stopped early";
    }
    return j;
}

// One judgement over the source that `attach` gives the decoder.
template <typename Attach>
PhotoJudgement JudgeFrom(Attach attach, Bitmap* thumbnail)
{
    JudgeRoom room;
    jpeg_decompress_struct cinfo;
    JudgeErrors err;
    jpeg_std_error(&err.pub);
    err.pub.error_exit = JudgeOnError;
    err.pub.emit_message = JudgeOnMessage;
    err.room = &room;
    cinfo.err = &err.pub;
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = static_cast<long>(JudgingBudgetBytes);
    err.scans.Attach(cinfo);
    attach(cinfo, err);
    PhotoJudgement j = Judge(cinfo, err, thumbnail);
    jpeg_destroy_decompress(&cinfo);
    return j;
}

// The verdict keeps its default, NotAPhoto. The thumbnail is cleared so that a picture from an
// earlier call is not mistaken for this one's.
PhotoJudgement NothingToJudge(std::string why, Bitmap* thumbnail)
{
    PhotoJudgement j;
    j.FirstProblem = std::move(why);
    if (thumbnail)
        thumbnail->Clear();
    return j;
}

// The decoder's source over a ByteSource, in FilePiece pieces; as the codec's own stdio source
// otherwise: an empty source is an error, its end a warning, after which the decoder sees an
// end-of-image marker.
struct JudgeSource {
    jpeg_source_mgr pub{};
    ByteSource* source = nullptr;
    std::uint64_t fed = 0;
    bool started = false;
    std::vector<JOCTET> buffer;
};

extern "C" void SourceInit(j_decompress_ptr cinfo)
{
    reinterpret_cast<JudgeSource*>(cinfo->src)->started = false;
}

extern "C" boolean SourceFill(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<JudgeSource*>(cinfo->src);
    std::size_t n = src->source->Read(src->fed, src->buffer.data(), src->buffer.size());
    src->fed += n;
    if (n == 0) {
        if (!src->started)
            ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    }
    src->pub.next_input_byte = src->buffer.data();
    src->pub.bytes_in_buffer = n;
    src->started = true;
    return TRUE;
}

extern "C" void SourceSkip(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr* src = cinfo->src;
    if (count <= 0)
        return;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        (void)(*src->fill_input_buffer)(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

extern "C" void SourceTerm(j_decompress_ptr) {}

} // namespace

PhotoJudgement JudgePhoto(const std::uint8_t* data, std::size_t size, Bitmap* thumbnail)
{
    if (!data || size < 4 || !jpeg::StartsWithSoi(data, size))
        return NothingToJudge("no start-of-image marker", thumbnail);
    return JudgeFrom(
        [&](jpeg_decompress_struct& cinfo, JudgeErrors& err) {
            err.memorySize = size;
            jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
        },
        thumbnail);
}

PhotoJudgement JudgePhotoFrom(ByteSource& bytes, Bitmap* thumbnail)
{
    JudgeSource source;
    try {
        source.buffer.resize(FilePiece);
    } catch (const std::bad_alloc&) {
        return NothingToJudge("not enough memory for the photo", thumbnail);
    }
    source.source = &bytes;
    source.pub.init_source = SourceInit;
    source.pub.fill_input_buffer = SourceFill;
    source.pub.skip_input_data = SourceSkip;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = SourceTerm;
    PhotoJudgement j = JudgeFrom(
        [&](jpeg_decompress_struct& cinfo, JudgeErrors& err) {
            err.fed = &source.fed;
            cinfo.src = &source.pub;
        },
        thumbnail);
    return j;
}

JpegWalk WalkJpeg(const std::uint8_t* data, std::size_t size)
{
    JpegWalk w;
    auto broken = [&](std::size_t at) {
        w.Status = JpegWalkStatus::Broken;
        w.Length = at;
        return w;
    };
    auto needMore = [&]() {
        w.Status = JpegWalkStatus::NeedMore;
        w.Length = size;
        return w;
    };
    if (!data)
        return broken(0);
    if (size < 2)
        return size == 0 || data[0] == jpeg::MarkerByte ? needMore() : broken(0);
    if (!jpeg::StartsWithSoi(data, size))
        return broken(0);
    jpeg::SegmentReader reader(data, size, 2);
    w.SegmentsEnd = 2;
    bool scanSeen = false;
    for (;;) {
        jpeg::Segment s;
        const jpeg::SegmentStatus marker = reader.NextMarker(s);
        if (marker == jpeg::SegmentStatus::NotMarker)
            return broken(reader.Position());
        if (marker != jpeg::SegmentStatus::Ok)
            return needMore();
        if (s.Marker == jpeg::EOI) {
            if (!scanSeen)
                return broken(s.Start);
            w.Status = JpegWalkStatus::End;
            w.Length = s.At + 2;
            return w;
        }
        if (s.Marker == jpeg::Stuffed || s.Marker == jpeg::SOI)
            return broken(s.Start);
        if (jpeg::IsStandalone(s.Marker))
            continue;
        const jpeg::SegmentStatus length = reader.ReadLength(s);
        if (length == jpeg::SegmentStatus::BadLength)
            return broken(s.Start);
        if (length != jpeg::SegmentStatus::Ok)
            return needMore();
        if (!scanSeen && s.Marker != jpeg::SOS)
            w.SegmentsEnd = s.End();
        if (s.Marker != jpeg::SOS)
            continue;
        scanSeen = true;
        if (!reader.SkipCodedData())
            return needMore();
    }
}

bool PreviewsFillRest(const std::uint8_t* data, std::size_t size, std::size_t length)
{
    constexpr int MaxPreviews = 4;
    for (int k = 0; k < MaxPreviews && length < size; ++k) {
        const std::uint8_t* p = data + length;
        const std::size_t left = size - length;
        if (left < 4 || !jpeg::StartsStream(p, left))
            return false;
        const PhotoJudgement preview = JudgePhoto(p, left);
        if (preview.Verdict != PhotoVerdict::Clean || preview.Length == 0)
            return false;
        length += preview.Length;
    }
    return length == size;
}

} // namespace vellimar
