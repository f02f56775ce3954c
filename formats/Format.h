// The kinds of file the scans bring back, each behind the same three questions:
//
//   - does a file of this kind start here (StartsHere: the header test at a cluster's start);
//   - where does it end (FindEnd: a bounded walk of the file's own structure, which reads more
//     bytes from its source as it goes);
//   - is it whole (Judge: the structure is sound to its end with every pointer inside the file,
//     and the picture it carries decodes; a thumbnail where there is one).
//
// A file's bytes come through a ByteSource: a buffer, a copy in the save folder as the scan reads
// it back, or the clusters a scan follows on the card. Nothing here holds more than one file's structure (and one picture)
// in memory: a video's media data is never read.
#pragma once

#include "formats/Bitmap.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellimar {

enum class FileKind : std::uint8_t { Jpeg, Raw, Heic, Video };
constexpr int FileKindCount = 4;

// The kinds a run brings back.
class KindSet {
public:
    static KindSet All() { return KindSet(0x0F); }
    static KindSet None() { return KindSet(0); }
    bool Has(FileKind k) const { return (bits_ >> static_cast<int>(k)) & 1U; }
    void Add(FileKind k) { bits_ = static_cast<std::uint8_t>(bits_ | (1U << static_cast<int>(k))); }
    bool Empty() const { return bits_ == 0; }
    bool operator==(const KindSet& o) const { return bits_ == o.bits_; }
    bool operator!=(const KindSet& o) const { return bits_ != o.bits_; }

private:
    explicit KindSet(std::uint8_t bits) : bits_(bits) {}
    std::uint8_t bits_;
};

// "jpeg", "raw", "heic", "video".
const char* KindName(FileKind kind);
// The extensions of a kind, lower case, comma separated ("cr2, cr3, nef, ...").
const char* KindExtensions(FileKind kind);
// Reads a list such as "jpeg,raw" (names as KindName gives them, any letter case, spaces
// allowed). False with `error` naming the first unknown name, or when the list names none.
bool ParseKinds(std::string_view list, KindSet& kinds, std::string& error);
// The list ParseKinds reads back ("jpeg,raw,heic,video" for all).
std::string KindList(KindSet kinds);

// Bytes of one file, from its first byte on.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies bytes [offset, offset + size) to `out`; returns how many could be had (fewer only
    // where the source ends, or where the medium could not be read).
    virtual std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;

    // The whole of [offset, offset + size), or false.
    bool ReadExact(std::uint64_t offset, std::uint8_t* out, std::size_t size)
    {
        return Read(offset, out, size) == size;
    }

    // How many bytes from the first the source holds, counting at most `upTo`. This one asks
    // Read for single bytes (a binary search); sources that know their size say it at once.
    virtual std::uint64_t Available(std::uint64_t upTo);
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override;
    std::uint64_t Available(std::uint64_t upTo) override { return upTo < size_ ? upTo : size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// Another source seen only up to `limit` bytes.
class LimitedSource final : public ByteSource {
public:
    LimitedSource(ByteSource& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}
    std::size_t Read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override;
    std::uint64_t Available(std::uint64_t upTo) override { return inner_.Available(upTo < limit_ ? upTo : limit_); }

private:
    ByteSource& inner_;
    std::uint64_t limit_;
};

enum class FileVerdict {
    Whole,       // sound to its end, every pointer inside, its picture decodes
    Partial,     // of this kind, but cut short or damaged
    NotThisKind, // its structure says it is not a file of this kind
};

struct FileExtent {
    FileVerdict Verdict = FileVerdict::NotThisKind;
    // Whole: the file's length. Partial: the bytes known to belong to it (what a scan saves).
    std::uint64_t Length = 0;
    std::string Extension; // lower case, without the dot ("cr2", "mp4")
    std::string Problem;   // why it is not whole (empty when whole)
};

struct FileJudgement {
    FileVerdict Verdict = FileVerdict::NotThisKind;
    std::string Extension;
    std::string Problem;
    bool HasPicture = false; // the thumbnail shows the file's own picture (a clip without a cover has none)
};

class Format {
public:
    virtual ~Format() = default;
    virtual FileKind Kind() const = 0;
    // The kind of the file that starts with data[0, size) (one format can serve several kinds:
    // an ISO media file's brand says whether it is a video, a HEIC or a RAW).
    virtual FileKind KindOf(const std::uint8_t* /*data*/, std::size_t /*size*/) const { return Kind(); }
    // A short name for reports and tests ("TIFF raw").
    virtual const char* Name() const = 0;

    // Whether data[0, size) (a cluster's first bytes, or a file's) start a file of this kind.
    virtual bool StartsHere(const std::uint8_t* data, std::size_t size) const = 0;

    // StartsHere for a cluster's start in the deep scan's search, data[0, size) holding the cluster
    // (`clusterBytes` long) and what follows it: a kind whose header's first part must lie inside
    // the cluster it starts says so here.
    virtual bool StartsInCluster(const std::uint8_t* data, std::size_t size, std::size_t /*clusterBytes*/) const
    {
        return StartsHere(data, size);
    }

    // The bytes at a cluster's start that MayStartWith looks at.
    static constexpr std::size_t HeadBytes = 16;
    // Whether a file of this kind can start with head[0, size) (a cluster's first HeadBytes, fewer
    // at the card's end): false only where StartsHere is false for every run of bytes that begins
    // so, whatever follows. The deep scan reads no more of a cluster where every kind says no.
    virtual bool MayStartWith(const std::uint8_t* head, std::size_t size) const = 0;

    // Where the file that starts at the source's byte 0 ends. `limit` bounds the walk: the
    // file's size where a directory entry gives it (`limitIsSize`), else the most a file of this
    // kind may be; nothing at or past it is read.
    virtual FileExtent FindEnd(ByteSource& source, std::uint64_t limit, bool limitIsSize) const = 0;

    // Whether source[0, length) is a whole file of this kind. `thumbnail`, when given, receives a
    // small picture of it where the file carries one (a RAW's preview, a HEIC's image).
    virtual FileJudgement Judge(ByteSource& source, std::uint64_t length, Bitmap* thumbnail) const = 0;

    // Whether source[0, size), a file as big as its directory entry says, is whole: as Judge,
    // where a file of this kind is one structure to its end. A photo's file may hold more after
    // its main image (a camera's previews), and is whole only with all of that whole too.
    virtual FileJudgement JudgeFile(ByteSource& source, std::uint64_t size, Bitmap* thumbnail) const
    {
        return Judge(source, size, thumbnail);
    }

    // Whether a file of this kind found in pieces can be joined from them (the fragment join walks
    // a JPEG's coded data across the seams): the scans take such a file on the path that joins it.
    virtual bool Joinable() const { return false; }

    // The extensions a file of this kind is named with on a card, lower case.
    virtual const std::vector<std::string>& Extensions() const = 0;
};

// Every kind, in the order their header tests are tried.
const std::vector<const Format*>& Formats();
// The first format among `kinds` whose header test passes on data[0, size); nullptr when none.
const Format* FormatStartingAt(const std::uint8_t* data, std::size_t size, KindSet kinds);
// The format a file named with extension `ext` (any case, no dot) is of; nullptr when none.
const Format* FormatForExtension(std::string_view ext);
// The format and kind of a file by its name ("IMG_0001.CR3": ISO media, RAW); nullptr when its
// extension names no kind, or a kind not among `kinds`.
const Format* FormatForName(std::string_view name, KindSet kinds, FileKind* kind = nullptr);

// A picture shrunk so that neither side passes `maxSide` (nearest pixel; a thumbnail only).
Bitmap ShrinkBitmap(const Bitmap& in, int maxSide);

} // namespace vellimar
