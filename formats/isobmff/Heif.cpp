// HEIC and HEIF pictures are decoded by libheif, where the build has it (not in the Windows
// build): the program has no HEVC decoder of its own.
#include "formats/isobmff/Isobmff.h"

#ifdef VELLIMAR_HAVE_LIBHEIF
#include <libheif/heif.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>

namespace vellimar::isobmff {

namespace {

// Thumbnails are drawn at most this many pixels on their long side.
constexpr int ThumbnailSide = 512;

} // namespace

#ifdef VELLIMAR_HAVE_LIBHEIF

namespace {

// The memory decoding `handle` (item `id` of the file at data[0, size)) takes, by its size and,
// for a grid or an overlay, by what its own tables say it draws.
std::uint64_t DecodeNeed(const std::uint8_t* data, std::size_t size, const heif_image_handle* handle, heif_item_id id)
{
    std::uint64_t pixels = std::uint64_t(std::max(0, heif_image_handle_get_width(handle))) *
                           std::uint64_t(std::max(0, heif_image_handle_get_height(handle)));
    MemorySource source(data, size);
    const Chain chain = WalkChain(source, size, true);
    if (const Box* meta = chain.Find(Fourcc("meta")); meta && meta->Offset <= size && meta->Size <= size - meta->Offset)
        pixels = std::max(pixels, ItemPixels(data + meta->Offset, static_cast<std::size_t>(meta->Size), data, size, id));
    const std::uint64_t components = heif_image_handle_has_alpha_channel(handle) ? 4 : 3;
    const std::uint64_t sampleBytes = heif_image_handle_get_luma_bits_per_pixel(handle) > 8 ? 2 : 1;
    const std::uint64_t perPixel = components * (sampleBytes + 1);
    return pixels > ~std::uint64_t{0} / perPixel ? ~std::uint64_t{0} : pixels * perPixel;
}

// The decoded picture's plane shrunk as ShrinkBitmap shrinks (nearest pixel), read in place: no
// copy of the whole picture is made beside the small one.
Bitmap ShrinkPlane(const std::uint8_t* plane, int stride, int width, int height, int maxSide)
{
    const int longest = std::max(width, height);
    Bitmap out;
    out.Width = longest <= maxSide ? width : std::max(1, static_cast<int>(static_cast<long long>(width) * maxSide / longest));
    out.Height = longest <= maxSide ? height : std::max(1, static_cast<int>(static_cast<long long>(height) * maxSide / longest));
    out.Rgb.resize(static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Height) * 3);
    for (int y = 0; y < out.Height; ++y) {
        const int sy = static_cast<int>(static_cast<long long>(y) * height / out.Height);
        const std::uint8_t* row = plane + static_cast<std::size_t>(sy) * static_cast<std::size_t>(stride);
        for (int x = 0; x < out.Width; ++x) {
            const int sx = static_cast<int>(static_cast<long long>(x) * width / out.Width);
            std::memcpy(&out.Rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(out.Width) + static_cast<std::size_t>(x)) * 3],
                        row + static_cast<std::size_t>(sx) * 3, 3);
        }
    }
    return out;
}

using Context = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using Handle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;

// The handle DecodeHeif decodes, and its item: the primary picture's thumbnail where it has one.
heif_error PictureToDecode(const Context& context, Handle& handle, heif_item_id& id);

} // namespace

bool CanDecodeHeif() { return true; }

std::uint64_t HeifDecodeNeed(const std::uint8_t* data, std::size_t size)
{
    Context context(heif_context_alloc(), heif_context_free);
    if (!context ||
        heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr).code != heif_error_Ok)
        return 0;
    Handle handle(nullptr, heif_image_handle_release);
    heif_item_id id = 0;
    if (PictureToDecode(context, handle, id).code != heif_error_Ok)
        return 0;
    return DecodeNeed(data, size, handle.get(), id);
}

bool DecodeHeif(const std::uint8_t* data, std::size_t size, Bitmap* thumbnail, std::string& problem)
{
    Context context(heif_context_alloc(), heif_context_free);
    if (!context) {
        problem = "out of memory";
        return false;
    }
    heif_error err = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
    Handle handle(nullptr, heif_image_handle_release);
    heif_item_id id = 0;
    if (err.code == heif_error_Ok)
        err = PictureToDecode(context, handle, id);
    // The decoder takes what the picture claims: the need is stated before, and beyond the bound
    // the picture is left undecoded.
    if (err.code == heif_error_Ok && DecodeNeed(data, size, handle.get(), id) > MaxDecodeBytes) {
        problem = TooLargeToCheck;
        return false;
    }
    heif_image* rawImage = nullptr;
    if (err.code == heif_error_Ok)
        err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    if (err.code != heif_error_Ok || !image) {
        problem = err.message && *err.message ? err.message : "the picture does not decode";
        return false;
    }
    if (!thumbnail)
        return true;
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || stride < width * 3) {
        problem = "the decoded picture is empty";
        return false;
    }
    *thumbnail = ShrinkPlane(plane, stride, width, height, ThumbnailSide);
    return true;
}

namespace {

heif_error PictureToDecode(const Context& context, Handle& handle, heif_item_id& id)
{
    heif_error err = heif_context_get_primary_image_ID(context.get(), &id);
    heif_image_handle* rawHandle = nullptr;
    if (err.code == heif_error_Ok)
        err = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    handle.reset(rawHandle);
    // The picture's own thumbnail where it has one: the picture's coded data was checked unit by
    // unit (CheckCodedItems), and a decoder draws foreign bytes in it without a complaint, so
    // decoding all of it would prove no more than the thumbnail does, at many times the cost.
    if (err.code == heif_error_Ok && heif_image_handle_get_number_of_thumbnails(handle.get()) > 0) {
        heif_item_id thumbId = 0;
        heif_image_handle* rawThumb = nullptr;
        if (heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), &thumbId, 1) == 1)
            err = heif_image_handle_get_thumbnail(handle.get(), thumbId, &rawThumb);
        if (err.code == heif_error_Ok && rawThumb) {
            handle.reset(rawThumb);
            id = thumbId;
        }
    }
    return err;
}

} // namespace

#else

bool CanDecodeHeif() { return false; }

std::uint64_t HeifDecodeNeed(const std::uint8_t*, std::size_t) { return 0; }

bool DecodeHeif(const std::uint8_t*, std::size_t, Bitmap*, std::string& problem)
{
    problem = "this build has no HEIF decoder";
    return false;
}

#endif

} // namespace vellimar::isobmff
