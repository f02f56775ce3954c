// HEIC and HEIF pictures are decoded by libheif, where the build has it (not in the Windows
// build): the program has no HEVC decoder of its own.
#include "formats/isobmff/Isobmff.h"

#ifdef VELLIMAR_HAVE_LIBHEIF
#include <libheif/heif.h>
#endif

#include <cstring>
#include <memory>

namespace vellimar::isobmff {

namespace {

// Thumbnails are drawn at most this many pixels on their long side.
constexpr int ThumbnailSide = 512;

} // namespace

#ifdef VELLIMAR_HAVE_LIBHEIF

bool CanDecodeHeif() { return true; }

bool DecodeHeif(const std::uint8_t* data, std::size_t size, Bitmap* thumbnail, std::string& problem)
{
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
    if (!context) {
        problem = "out of memory";
        return false;
    }
    heif_error err = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
    heif_image_handle* rawHandle = nullptr;
    if (err.code == heif_error_Ok)
        err = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(rawHandle,
                                                                                    heif_image_handle_release);
    // The picture's own thumbnail where it has one: the picture's coded data was checked unit by
    // unit (CheckCodedItems), and a decoder draws foreign bytes in it without a complaint, so
    // decoding all of it would prove no more than the thumbnail does, at many times the cost.
    if (err.code == heif_error_Ok && heif_image_handle_get_number_of_thumbnails(handle.get()) > 0) {
        heif_item_id id = 0;
        heif_image_handle* rawThumb = nullptr;
        if (heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), &id, 1) == 1)
            err = heif_image_handle_get_thumbnail(handle.get(), id, &rawThumb);
        if (err.code == heif_error_Ok && rawThumb)
            handle.reset(rawThumb);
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
    Bitmap full;
    full.Width = width;
    full.Height = height;
    full.Rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        std::memcpy(&full.Rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 3],
                    plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                    static_cast<std::size_t>(width) * 3);
    *thumbnail = ShrinkBitmap(full, ThumbnailSide);
    return true;
}

#else

bool CanDecodeHeif() { return false; }

bool DecodeHeif(const std::uint8_t*, std::size_t, Bitmap*, std::string& problem)
{
    problem = "this build has no HEIF decoder";
    return false;
}

#endif

} // namespace vellimar::isobmff
