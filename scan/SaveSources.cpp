/*
 * Hands out a source's bytes through one reused buffer, so a piece holds only until the next call.
 */
#include "scan/SaveSources.h"

#include <algorithm>

namespace vellimar {

// A length of 1000 gives a 1000-byte buffer; 0 still gives one byte.
SourcePieces::SourcePieces(ByteSource& source, std::uint64_t length)
    : source_(source),
      pieceSize_(static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(length, CopyPiece)))),
      buffer_(PageAllocator<std::uint8_t>().allocate(pieceSize_))
{
}

const std::uint8_t* SourcePieces::Piece(std::uint64_t offset, std::size_t most, std::size_t& size)
{
    size = std::min(most, pieceSize_);
    return source_.Read(offset, buffer_.get(), size) == size ? buffer_.get() : nullptr;
}

} // namespace vellimar
