/*
 * Recognises a JPEG by the tag six bytes after its start, and shows pictures through the host in
 * four slots used in rotation.
 */
#include "Engine.h"

#include <cctype>

namespace vellimar {

bool IsJpegHeader(const std::uint8_t* bytes, std::size_t size, std::size_t p)
{
    // The order matters: p > size is ruled out before size - p could wrap. The loop reads up to p
    // + 9.
    if (!bytes || p > size || size - p < 10)
        return false;
    char id[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t b = bytes[p + 6 + i];
        id[i] = b < 0x80 ? static_cast<char>(std::toupper(b)) : '\0';
    }
    auto is = [&](const char* want) {
        return id[0] == want[0] && id[1] == want[1] && id[2] == want[2] && id[3] == want[3];
    };
    return is("JFIF") || is("EXIF");
}

void RecoveryEngine::ShowPreview()
{
    // Four thumbnails in turn: the fifth photo replaces the first.
    state_.PreviewSlot = state_.PreviewSlot >= 4 ? 1 : state_.PreviewSlot + 1;
    host_.ShowPreview(state_.PreviewSlot, state_.WorkBitmap);
}

} // namespace vellimar
