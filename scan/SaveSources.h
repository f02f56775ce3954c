// The bridges between the scans' bytes and the save folder's writer (output/NewFile.h), which
// knows no kinds of file: a file a format walked on the card handed to the writer in pieces, and a
// copy the writer wrote handed back to the formats' judgement.
#pragma once

#include "formats/Format.h"
#include "output/NewFile.h"
#include "scan/PageBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vellimar {

// Bytes copied from a ByteSource at a time.
constexpr std::size_t CopyPiece = std::size_t{256} << 10;

// Bytes [0, length) of `source` (the clusters a format walked on the card), read CopyPiece at a
// time into a buffer that starts on a page (PageBytes.h), so that the reads from the card copy at
// full speed. A read that gives fewer bytes than asked ends the copy.
class SourcePieces final : public PieceSource {
public:
    SourcePieces(ByteSource& source, std::uint64_t length);
    const std::uint8_t* Piece(std::uint64_t offset, std::size_t most, std::size_t& size) override;

private:
    struct PageFree {
        void operator()(std::uint8_t* p) const { PageAllocator<std::uint8_t>().deallocate(p, 0); }
    };
    ByteSource& source_;
    std::size_t pieceSize_;
    // Left uninitialised: every byte handed over is first read into it.
    std::unique_ptr<std::uint8_t, PageFree> buffer_;
};

// A copy being saved, read back from the file it was written to, as the formats judge it.
class WrittenCopy final : public ByteSource {
public:
    explicit WrittenCopy(const NewFile& file) : file_(file) {}
    std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override
    {
        return file_.ReadBack(offset, out, size);
    }
    std::uint64_t Available(std::uint64_t upTo) override { return upTo < file_.Size() ? upTo : file_.Size(); }

private:
    const NewFile& file_;
};

// A file found in the save folder already, handed to the formats' judgement where it lies.
class KeptCopy final : public ByteSource {
public:
    explicit KeptCopy(const std::filesystem::path& file) : file_(file) {}
    std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override
    {
        return file_.ReadAt(offset, out, size);
    }
    std::uint64_t Available(std::uint64_t upTo) override { return upTo < file_.Size() ? upTo : file_.Size(); }

private:
    FolderFileReader file_;
};

} // namespace vellimar
