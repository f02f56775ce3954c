/*
 * Walks the linked directories (IFDs) of a TIFF-built raw file and gathers where its parts lie:
 * the furthest byte reached, embedded previews, JPEG-coded strips, the camera's name and a fitting
 * extension. The header sets the byte order, IFD0 goes on a stack, and each IFD taken off may push
 * further ones while its entries fill one shared layout. The format class turns that layout into a
 * file extent or, after checking strip ends and the largest preview, into a judgement. Misplaced
 * pointers inside maker notes are passed over quietly; in other IFDs the first problem found is
 * kept and makes the file partial.
 */
#include "formats/tiff/Tiff.h"

#include "formats/ByteOrder.h"
#include "formats/jpeg/JpegMarkers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <utility>

namespace vellimar {

namespace tiff {

namespace {

// Tags the walk follows.
enum Tag : std::uint16_t {
    Compression = 0x0103,
    Make = 0x010F,
    Model = 0x0110,
    StripOffsets = 0x0111,
    StripByteCounts = 0x0117,
    TileOffsets = 0x0144,
    TileByteCounts = 0x0145,
    SubIfds = 0x014A,
    JpegOffset = 0x0201,
    JpegLength = 0x0202,
    PanasonicJpeg = 0x002E, // RW2: the preview JPEG as one value
    NikonPreviewIfd = 0x0011,
    SonyPrivateOffset = 0x7200,
    SonyPreviewImage = 0x2001, // in Sony's maker note: the preview JPEG as one value
    SonyPrivateLength = 0x7201,
    ExifIfd = 0x8769,
    GpsIfd = 0x8825,
    MakerNote = 0x927C,
    InteropIfd = 0xA005,
    DngVersion = 0xC612,
    DngPrivateData = 0xC634,
};

// Bytes of one value of each TIFF type (1 BYTE .. 13 IFD); 0: no such type.
std::uint32_t TypeBytes(std::uint16_t type)
{
    // Indexed by the type number, so the table and the bound of 14 must change together. A
    // RATIONAL (type 5) takes 8 bytes, so three of them make an entry of 24 bytes, which lies
    // outside the entry itself.
    static constexpr std::uint8_t Sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? Sizes[type] : 0;
}

// The role decides which tags WalkIfd follows and how errors count: a bad pointer or an unreadable
// IFD is a fault of the file in Main and Exif, but is ignored in MakerNote. Sub-IFDs take the role
// of the IFD that names them.
enum class IfdRole { Main, Exif, MakerNote };

// Makers whose notes name a preview by tags of their own (read for a JPEG's previews).
enum class NoteMaker : std::uint8_t { Other, Sony, Minolta, Pentax };

// One IFD still to be walked. Offset is already absolute, with the base added by whoever queued
// it; Base is kept because the values and pointers inside the IFD need it again.
struct PendingIfd {
    std::uint64_t Offset = 0; // in the file
    std::uint64_t Base = 0;   // what the IFD's offsets count from
    IfdRole Role = IfdRole::Main;
    bool FollowNext = false;  // the IFD0 chain: go on to the next IFD
    bool Olympus = false;     // an Olympus maker note's sub-IFDs and previews
    NoteMaker Maker = NoteMaker::Other;
};

// One directory entry, decoded to the file's byte order except for Raw, which keeps the four value
// bytes as they stand. Values and Text decode those later, by the entry's type.
struct Entry {
    std::uint16_t Tag = 0;
    std::uint16_t Type = 0;
    std::uint32_t Count = 0;
    std::uint64_t Bytes = 0;       // Count values of Type
    std::uint64_t ValueOffset = 0; // in the file: where the values lie (inside the entry when Bytes <= 4)
    bool Inline = false;
    std::uint8_t Raw[4] = {};
};

// Holds the state of a single walk: the layout, the IFDs seen and the value budget are not reset,
// so each walk needs a new Walker. The source is held by reference and must outlive it.
class Walker {
public:
    Walker(ByteSource& source, std::uint64_t limit) : source_(source), limit_(limit) {}

    Layout Walk();

private:
    bool ReadHeader();
    void WalkIfd(const PendingIfd& ifd);
    bool ReadEntries(const PendingIfd& ifd, std::vector<Entry>& entries, std::uint64_t& next);
    std::vector<std::uint64_t> Values(const Entry& e);
    std::string Text(const Entry& e);
    void Reach(std::uint64_t offset, std::uint64_t length, IfdRole role, const char* what);
    void Fault(const char* what, bool truncated = false);
    void Queue(std::uint64_t offset, std::uint64_t base, IfdRole role, bool olympus = false,
               NoteMaker maker = NoteMaker::Other);
    std::vector<std::uint64_t> Pointers(const Entry& e);
    void FollowMakerNote(const Entry& e);
    void NotePairs(const std::vector<Entry>& entries, const PendingIfd& ifd);
    void NoteMakerPreview(std::uint64_t offset, std::uint64_t length);
    void NameExtension(bool dng);

    ByteSource& source_;
    std::uint64_t limit_;
    // Set by ReadHeader, and must be right before any number is read; every multi-byte read in the
    // walk goes through it.
    bytes::Order order_;
    std::uint8_t header_[16] = {};
    Layout layout_;
    std::vector<PendingIfd> pending_;
    // Offsets of the IFDs taken off the stack so far. Only the offset is compared, so when two
    // pointers name the same IFD, the first one walked decides its role and base.
    std::set<std::uint64_t> seen_;
    int ifds_ = 0;
    // A budget shared by all entries of the walk. The limit on a single entry would not stop many
    // IFDs from pointing at the same large array, each costing another read.
    std::uint64_t valuesLeft_ = MaxWalkValues;
    bool dng_ = false;
};

Layout Walker::Walk()
{
    if (!ReadHeader())
        return layout_;
    // Offsets below 8 would put the IFD inside the header, which is the byte order, the magic
    // number and this pointer itself.
    std::uint64_t ifd0 = order_.U32(header_ + 4);
    if (ifd0 < 8 || ifd0 >= limit_) {
        layout_.Problem = "first IFD outside the file";
        return layout_;
    }
    pending_.push_back({ifd0, 0, IfdRole::Main, true, false});
    // The stack is last in, first out, and each IFD's entries are handled before the next is
    // taken. Thus IFD0's Make is known by the time the Exif IFD it points to leads to a maker
    // note, which FollowMakerNote relies on.
    while (!pending_.empty() && ifds_ < MaxIfds) {
        const PendingIfd ifd = pending_.back();
        pending_.pop_back();
        if (!seen_.insert(ifd.Offset).second)
            continue; // a loop of IFD pointers: each IFD is read once
        WalkIfd(ifd);
        ++ifds_;
        // The counter has just gone from 0 to 1, so this looks at IFD0 alone. Later IFDs that do
        // not read leave the file a TIFF, with a problem noted where their role calls for one.
        if (ifds_ == 1 && !layout_.Tiff)
            return layout_; // IFD0 did not read as one: not a TIFF file
    }
    if (!pending_.empty())
        Fault("too many IFDs");
    NameExtension(dng_);
    return layout_;
}

// Makers write their names in differing case, so "NIKON CORPORATION" and "Nikon" both match the
// prefix "Nikon". An empty string matches only an empty prefix.
bool StartsWithNoCase(const std::string& s, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A byte order mark and the magic number: 42, and the makers' own: Panasonic 0x55, Olympus "RO"
// and "RS" (read in the file's order).
bool TiffMagic(const std::uint8_t* header)
{
    bytes::Order order;
    if (header[0] == 'I' && header[1] == 'I')
        order.Big = false;
    else if (header[0] == 'M' && header[1] == 'M')
        order.Big = true;
    else
        return false;
    // The bytes "IIRO" read as 0x4F52 here, since 'R' (0x52) comes first and is the low byte in
    // little-endian order. The magic therefore has to be read after the byte order is settled.
    const std::uint16_t magic = order.U16(header + 2);
    return magic == 42 || magic == 0x55 || magic == 0x4F52 || magic == 0x5352;
}

bool Walker::ReadHeader()
{
    // TIFF itself needs 8 bytes of header; 16 are read because NameExtension looks at bytes 8 to
    // 10 for the CR2 mark. Too few bytes count as truncation, which Judge reports differently from
    // a wrong magic number.
    if (limit_ < 16 || !source_.ReadExact(0, header_, 16)) {
        layout_.Truncated = true;
        return false;
    }
    if (!TiffMagic(header_))
        return false;
    order_.Big = header_[0] == 'M';
    return true;
}

// Reads one IFD: a 2-byte count, 12 bytes for each entry, then a 4-byte pointer to the next IFD.
// Returns false when it cannot be taken as an IFD, and then the caller must not use what `entries`
// holds, since some may have been added before the rejection.
bool Walker::ReadEntries(const PendingIfd& ifd, std::vector<Entry>& entries, std::uint64_t& next)
{
    std::uint8_t countBytes[2];
    // Past the limit the pointer itself is wrong; inside the limit, a failed read means the source
    // ran out, so only that case is marked as truncated.
    if (ifd.Offset + 2 > limit_ || !source_.ReadExact(ifd.Offset, countBytes, 2)) {
        if (ifd.Role != IfdRole::MakerNote)
            Fault("an IFD lies outside the file", ifd.Offset + 2 <= limit_);
        return false;
    }
    const std::uint32_t count = order_.U16(countBytes);
    if (count == 0 || count > MaxEntries) {
        if (ifd.Role != IfdRole::MakerNote)
            Fault("an IFD has no sound entry count");
        return false;
    }
    // Ten entries take 2 + 120 + 4 = 126 bytes. The count has been bounded by MaxEntries above,
    // which also bounds this buffer.
    const std::uint64_t bytes = 2 + std::uint64_t{count} * 12 + 4;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
    // The pointer to the next IFD may be left out of a maker note's last IFD.
    const std::size_t got = source_.Read(ifd.Offset, raw.data(), raw.size());
    if (got < bytes - 4 || (ifd.Role != IfdRole::MakerNote && got < bytes)) {
        if (ifd.Role != IfdRole::MakerNote)
            Fault("an IFD is cut short", true);
        return false;
    }
    if (ifd.Role != IfdRole::MakerNote)
        Reach(ifd.Offset, bytes, ifd.Role, "an IFD");
    next = got == bytes ? order_.U32(raw.data() + 2 + count * 12) : 0;
    // Entries of unknown type are dropped and counted. More than a quarter of them rejects the
    // IFD: of 8 entries, 2 unknown pass (8 > 8 is false) and 3 do not (12 > 8).
    int unknownTypes = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* p = raw.data() + 2 + k * 12;
        Entry e;
        e.Tag = order_.U16(p);
        e.Type = order_.U16(p + 2);
        e.Count = order_.U32(p + 4);
        const std::uint32_t size = TypeBytes(e.Type);
        if (size == 0) {
            ++unknownTypes;
            continue;
        }
        // The product is taken in 64 bits: a 32-bit count times 8 bytes would wrap, and a huge
        // value could then pass for a small or inline one.
        e.Bytes = std::uint64_t{size} * e.Count;
        e.Inline = e.Bytes <= 4;
        std::memcpy(e.Raw, p + 8, 4);
        // Up to 4 bytes of values sit in the entry's last field. For the second entry (k = 1) of
        // an IFD at 100 that is 100 + 2 + 12 + 8 = 122. Longer values are reached through that
        // field, as an offset counted from the IFD's base.
        e.ValueOffset = e.Inline ? ifd.Offset + 2 + k * 12 + 8 : ifd.Base + order_.U32(p + 8);
        entries.push_back(e);
    }
    // A reader skips a type it does not know, but an IFD of mostly unknown types is no IFD.
    if (unknownTypes * 4 > static_cast<int>(count)) {
        if (ifd.Role != IfdRole::MakerNote)
            Fault("an IFD has entries of no TIFF type");
        return false;
    }
    return true;
}

// Returns an entry's values as integers for the types SHORT (3), LONG (4) and IFD (13), and an
// empty list for other types, a zero count, a spent budget or an unreadable range. Callers treat
// an empty list as nothing to follow.
std::vector<std::uint64_t> Walker::Values(const Entry& e)
{
    std::vector<std::uint64_t> values;
    if ((e.Type != 3 && e.Type != 4 && e.Type != 13) || e.Count == 0)
        return values;
    if (e.Count > MaxValues) {
        Fault("too many values in one entry");
        return values;
    }
    if (e.Count > valuesLeft_) {
        // Emptying the budget makes later entries with values fail here too, so the walk ends soon
        // instead of going on with whichever arrays happen to be small enough.
        valuesLeft_ = 0;
        Fault("the IFDs hold too many values to walk");
        return values;
    }
    valuesLeft_ -= e.Count;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(e.Bytes));
    if (e.Inline)
        std::memcpy(raw.data(), e.Raw, raw.size());
    else if (e.ValueOffset + e.Bytes > limit_ || !source_.ReadExact(e.ValueOffset, raw.data(), raw.size()))
        return values; // Reach has noted it
    // An inline entry of two SHORTs has 4 bytes and gives two values; a single SHORT has 2 and
    // uses only the first half of the field, in either byte order.
    const std::size_t step = e.Type == 3 ? 2 : 4;
    for (std::size_t i = 0; i + step <= raw.size(); i += step)
        values.push_back(step == 2 ? order_.U16(raw.data() + i) : order_.U32(raw.data() + i));
    return values;
}

std::string Walker::Text(const Entry& e)
{
    if (e.Type != 2 || e.Count == 0)
        return {};
    // Names are compared by prefix, so 64 bytes are enough, and a large count cannot ask for a
    // large buffer.
    std::string s(static_cast<std::size_t>(std::min<std::uint64_t>(e.Bytes, 64)), '\0');
    if (e.Inline)
        std::memcpy(s.data(), e.Raw, s.size());
    else if (source_.Read(e.ValueOffset, reinterpret_cast<std::uint8_t*>(s.data()), s.size()) != s.size())
        return {};
    // Cuts the text at its first NUL. The search cannot run past the buffer, since a std::string
    // keeps a terminator after its last character even when the text has none.
    s.resize(std::strlen(s.c_str()));
    return s;
}

void Walker::Fault(const char* what, bool truncated)
{
    // The first problem stays, as later ones are often its consequences. The truncation mark is
    // separate and is set even when a problem is already recorded.
    if (layout_.Problem.empty())
        layout_.Problem = what;
    if (truncated)
        layout_.Truncated = true;
}

// Notes that a part of the file covers [offset, offset + length). FindEnd uses the furthest end as
// the file's length when the size is not known, so a part that is never passed here can be cut off
// the end.
void Walker::Reach(std::uint64_t offset, std::uint64_t length, IfdRole role, const char* what)
{
    if (offset + length > limit_ || offset + length < offset) {
        // A maker note's layout is the maker's: a pointer of one that is not understood does not
        // make the file broken, and does not say where it ends.
        if (role == IfdRole::MakerNote)
            return;
        layout_.Outside = true;
        if (layout_.Problem.empty())
            layout_.Problem = std::string(what) + " lies outside the file";
        return;
    }
    layout_.End = std::max(layout_.End, offset + length);
}

// The IFD pointers an entry holds; none read while no IFD can be queued (Queue would drop them).
std::vector<std::uint64_t> Walker::Pointers(const Entry& e)
{
    // Values spends the walk's budget, so reading pointers that cannot be queued would use it up
    // for nothing.
    if (pending_.size() >= static_cast<std::size_t>(MaxIfds))
        return {};
    return Values(e);
}

// Takes an absolute offset. The IFDs pushed here do not go on to their next IFD; WalkIfd itself
// pushes the main chain, which does.
void Walker::Queue(std::uint64_t offset, std::uint64_t base, IfdRole role, bool olympus, NoteMaker maker)
{
    if (offset == 0)
        return;
    if (offset >= limit_) {
        if (role != IfdRole::MakerNote) {
            layout_.Outside = true;
            Fault("an IFD pointer lands outside the file");
        }
        return;
    }
    if (pending_.size() < static_cast<std::size_t>(MaxIfds))
        pending_.push_back({offset, base, role, false, olympus, maker});
}

// Maker notes whose layout is known: Nikon's (a TIFF header of its own, offsets from it),
// Olympus's (offsets from the note's start), Panasonic's, and a plain IFD (Canon, Sony, Samsung).
void Walker::FollowMakerNote(const Entry& e)
{
    // The signatures and the Nikon header need 18 bytes at a fixed place, so a shorter note is not
    // looked into.
    if (e.Inline || e.Bytes < 18)
        return;
    std::uint8_t head[18];
    if (!source_.ReadExact(e.ValueOffset, head, sizeof head))
        return;
    const std::uint64_t at = e.ValueOffset;
    if (std::memcmp(head, "Nikon\0", 6) == 0 && ((head[10] == 'M' && head[11] == 'M') || (head[10] == 'I' && head[11] == 'I'))) {
        // Its own byte order is the file's in every NEF seen; a note in the other order is left alone.
        if ((head[10] == 'M') != order_.Big)
            return;
        // The embedded TIFF header starts 10 bytes into the note, with its IFD pointer 4 bytes
        // further on. For a note at 1000 whose pointer is 8, the IFD lies at 1018 and its offsets
        // count from 1010.
        Queue(at + 10 + order_.U32(head + 14), at + 10, IfdRole::MakerNote);
    } else if (std::memcmp(head, "OLYMPUS\0", 8) == 0) {
        // Eight bytes of signature, two of byte order and two of version come before the IFD. The
        // flag makes WalkIfd follow the camera settings and NotePairs use Olympus's own preview
        // tags.
        Queue(at + 12, at, IfdRole::MakerNote, true);
    } else if (std::memcmp(head, "OLYMP\0", 6) == 0) {
        // The older Olympus note: offsets from the TIFF header, as the file's own.
        Queue(at + 8, 0, IfdRole::MakerNote, true);
    } else if (std::memcmp(head, "Panasonic\0", 10) == 0) {
        Queue(at + 12, 0, IfdRole::MakerNote);
    } else if (std::memcmp(head, "SONY DSC ", 9) == 0) {
        Queue(at + 12, 0, IfdRole::MakerNote, false, NoteMaker::Sony);
    } else if (std::memcmp(head, "AOC\0", 4) == 0) {
        // Pentax: its IFD after the byte order, in the file's order in every photo seen.
        Queue(at + 6, 0, IfdRole::MakerNote, false, NoteMaker::Pentax);
    } else if (std::isalpha(head[0]) == 0) {
        // A plain IFD: its count comes first.
        const bool minolta = StartsWithNoCase(layout_.Make, "Minolta") || StartsWithNoCase(layout_.Make, "KONICA MINOLTA");
        // A note that begins with a letter but matched no signature above is left alone, as its
        // text would be misread as an entry count. A plain IFD carries no maker's name, so Minolta
        // is told apart by the Make text.
        Queue(at, 0, IfdRole::MakerNote, false, minolta ? NoteMaker::Minolta : NoteMaker::Other);
    }
}

// Offsets and the lengths that go with them: strips, tiles, previews.
void Walker::NotePairs(const std::vector<Entry>& entries, const PendingIfd& ifd)
{
    auto find = [&](std::uint16_t tag) -> const Entry* {
        for (const Entry& e : entries)
            if (e.Tag == tag)
                return &e;
        return nullptr;
    };
    // 1 is TIFF's value for uncompressed data, used when the tag is absent; 6 and 7 are its two
    // JPEG codings.
    std::uint64_t compression = 1;
    if (const Entry* c = find(Compression)) {
        const auto v = Values(*c);
        if (!v.empty())
            compression = v[0];
    }
    const bool jpegCoded = compression == 6 || compression == 7;
    struct Pair { std::uint16_t Offsets, Lengths; const char* What; };
    static constexpr Pair Pairs[] = {{StripOffsets, StripByteCounts, "a strip"},
                                     {TileOffsets, TileByteCounts, "a tile"},
                                     {JpegOffset, JpegLength, "a preview"},
                                     {SonyPrivateOffset, SonyPrivateLength, "private data"}};
    // Olympus's camera settings name their preview by tags of their own.
    static constexpr Pair OlympusPreview = {0x0101, 0x0102, "a preview"};
    // Minolta's and Pentax's notes name their preview by tags of their own (start, length).
    static constexpr Pair MinoltaPreview = {0x0088, 0x0089, "a preview"};
    static constexpr Pair PentaxPreview = {0x0004, 0x0003, "a preview"};
    if (ifd.Role == IfdRole::MakerNote && (ifd.Maker == NoteMaker::Minolta || ifd.Maker == NoteMaker::Pentax)) {
        // These previews go to a list of their own without a call to Reach, so a misread maker tag
        // can neither move the file's end nor raise a problem.
        const Pair& pr = ifd.Maker == NoteMaker::Minolta ? MinoltaPreview : PentaxPreview;
        const Entry* offsets = find(pr.Offsets);
        const Entry* lengths = find(pr.Lengths);
        if (offsets && lengths && offsets->Count == 1 && lengths->Count == 1) {
            const auto start = Values(*offsets);
            const auto size = Values(*lengths);
            if (start.size() == 1 && size.size() == 1)
                NoteMakerPreview(ifd.Base + start[0], size[0]);
        }
    }
    for (const Pair& pair : Pairs) {
        const Pair& pr = ifd.Olympus && pair.Offsets == JpegOffset ? OlympusPreview : pair;
        const Entry* offsets = find(pr.Offsets);
        const Entry* lengths = find(pr.Lengths);
        if (!offsets)
            continue;
        const auto starts = Values(*offsets);
        const auto sizes = lengths ? Values(*lengths) : std::vector<std::uint64_t>{};
        // Offsets and lengths are matched by position, so three strip offsets with two lengths
        // cannot be paired and none is used. Outside maker notes this is a fault, unless no
        // offsets could be read at all.
        if (sizes.size() != starts.size()) {
            if (ifd.Role != IfdRole::MakerNote && !starts.empty())
                Fault("offsets without their lengths");
            continue;
        }
        const bool preview = pr.Offsets == JpegOffset || pr.Offsets == OlympusPreview.Offsets;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::uint64_t at = ifd.Base + starts[i];
            if (sizes[i] == 0)
                continue;
            Reach(at, sizes[i], ifd.Role, pr.What);
            // Reach has already reported the part if its role calls for that; here it is kept out
            // of the lists, so that their readers get only ranges inside the limit.
            if (at + sizes[i] > limit_)
                continue;
            const EmbeddedJpeg stream{at, sizes[i]};
            // A JPEG-coded image in a single strip is a complete stream and may itself be the
            // preview, so it can enter both lists. Images in several strips or in tiles have no
            // one stream to show and are listed only as coded strips.
            if (preview || (jpegCoded && starts.size() == 1 && pr.Offsets == StripOffsets)) {
                if (layout_.Previews.size() < 64)
                    layout_.Previews.push_back(stream);
            }
            if (jpegCoded && !preview && pr.Offsets != SonyPrivateOffset && layout_.CodedStrips.size() < MaxValues)
                layout_.CodedStrips.push_back(stream);
        }
    }
}

// A preview a maker's own tags name, where it lies inside the limit.
void Walker::NoteMakerPreview(std::uint64_t offset, std::uint64_t length)
{
    // Comparing the length with limit_ - offset avoids a sum that could wrap; the test of the
    // offset before it keeps that subtraction from going below zero.
    if (length == 0 || offset >= limit_ || length > limit_ - offset || layout_.MakerPreviews.size() >= 64)
        return;
    layout_.MakerPreviews.push_back({offset, length});
}

void Walker::WalkIfd(const PendingIfd& ifd)
{
    std::vector<Entry> entries;
    std::uint64_t next = 0;
    if (!ReadEntries(ifd, entries, next))
        return;
    // ifds_ is raised only after this method returns, so 0 means that this is IFD0. Its reading as
    // an IFD is what makes the data a TIFF.
    if (ifds_ == 0)
        layout_.Tiff = true;
    for (const Entry& e : entries) {
        if (!e.Inline)
            Reach(e.ValueOffset, e.Bytes, ifd.Role, "a value");
        switch (e.Tag) {
        case ExifIfd:
        case GpsIfd:
        case InteropIfd:
            if (ifd.Role != IfdRole::MakerNote)
                for (std::uint64_t v : Pointers(e))
                    Queue(ifd.Base + v, ifd.Base, IfdRole::Exif);
            break;
        case SubIfds:
            // The role and base carry over, but the Olympus and maker marks do not, so the special
            // preview tags are not looked for in these IFDs.
            for (std::uint64_t v : Pointers(e))
                Queue(ifd.Base + v, ifd.Base, ifd.Role);
            break;
        case NikonPreviewIfd:
            if (ifd.Role == IfdRole::MakerNote && (e.Type == 4 || e.Type == 13) && e.Count == 1)
                for (std::uint64_t v : Pointers(e))
                    Queue(ifd.Base + v, ifd.Base, IfdRole::MakerNote);
            break;
        case MakerNote:
            if (ifd.Role == IfdRole::Exif)
                FollowMakerNote(e);
            break;
        case DngVersion:
            if (ifd.Role == IfdRole::Main)
                dng_ = true;
            break;
        case DngPrivateData: // Sony's: a pointer to an IFD of its own
            // The pointer counts from the start of the file, hence the base of 0. The maker-note
            // role keeps an unreadable IFD there from making the whole file faulty.
            if (ifd.Role == IfdRole::Main && (e.Type == 4 || e.Type == 13) && e.Count == 1)
                for (std::uint64_t v : Pointers(e))
                    Queue(v, 0, IfdRole::MakerNote);
            break;
        case PanasonicJpeg:
            // The value is the JPEG itself, not a pointer to one, so the entry's own range is
            // taken as the preview.
            if (ifd.Role == IfdRole::Main && !e.Inline && e.Type == 7 && e.ValueOffset + e.Bytes <= limit_ &&
                layout_.Previews.size() < 64)
                layout_.Previews.push_back({e.ValueOffset, e.Bytes});
            break;
        case SonyPreviewImage:
            if (ifd.Role == IfdRole::MakerNote && ifd.Maker == NoteMaker::Sony && !e.Inline && e.Type == 7)
                NoteMakerPreview(e.ValueOffset, e.Bytes);
            break;
        case Make:
            if (ifd.Role == IfdRole::Main && layout_.Make.empty())
                layout_.Make = Text(e);
            break;
        case Model:
            if (ifd.Role == IfdRole::Main && layout_.Model.empty())
                layout_.Model = Text(e);
            break;
        default:
            // Olympus keeps its camera settings, with the preview, in sub-IFDs of its note.
            if (ifd.Olympus && e.Tag >= 0x2010 && e.Tag <= 0x2050 && (e.Type == 13 || e.Type == 4) && e.Count == 1)
                for (std::uint64_t v : Pointers(e))
                    Queue(ifd.Base + v, ifd.Base, IfdRole::MakerNote, true);
            else if (ifd.Olympus && e.Tag >= 0x2010 && e.Tag <= 0x2050 && e.Type == 7)
                Queue(e.ValueOffset, ifd.Base, IfdRole::MakerNote, true);
            break;
        }
    }
    // Offsets and lengths are separate entries, so they are paired once the whole IFD is in hand.
    NotePairs(entries, ifd);
    if (ifd.FollowNext && next != 0) {
        if (next >= limit_) {
            layout_.Outside = true;
            Fault("an IFD pointer lands outside the file");
        } else if (pending_.size() < static_cast<std::size_t>(MaxIfds)) {
            pending_.push_back({next, ifd.Base, IfdRole::Main, true, false});
        }
    }
}

// The order of tests matters: marks in the header come first, then the DNG tag, then the maker. A
// DNG from a Nikon camera also names NIKON as its Make and would become "nef" if the maker were
// asked first.
void Walker::NameExtension(bool dng)
{
    const std::uint16_t magic = order_.U16(header_ + 2);
    const std::string& make = layout_.Make;
    std::string& ext = layout_.Extension;
    if (header_[8] == 'C' && header_[9] == 'R' && header_[10] == 2)
        ext = "cr2";
    else if (magic == 0x55)
        ext = "rw2";
    else if (magic == 0x4F52 || magic == 0x5352)
        ext = "orf";
    else if (dng)
        ext = "dng";
    else if (StartsWithNoCase(make, "NIKON"))
        ext = StartsWithNoCase(layout_.Model, "COOLPIX") ? "nrw" : "nef";
    else if (StartsWithNoCase(make, "SONY"))
        ext = StartsWithNoCase(layout_.Model, "DSC-R1") ? "sr2" : "arw";
    else if (StartsWithNoCase(make, "PENTAX") || StartsWithNoCase(make, "RICOH"))
        ext = "pef";
    else if (StartsWithNoCase(make, "SAMSUNG"))
        ext = "srw";
    else if (StartsWithNoCase(make, "OLYMPUS") || StartsWithNoCase(make, "OM DIGITAL"))
        ext = "orf";
    else if (StartsWithNoCase(make, "Panasonic") || StartsWithNoCase(make, "LEICA"))
        ext = "rw2";
    else
        ext = "tif";
}

class Tiff final : public Format {
public:
    FileKind Kind() const override { return FileKind::Raw; }
    const char* Name() const override { return "TIFF raw"; }

    bool StartsHere(const std::uint8_t* data, std::size_t size) const override { return StartsTiff(data, size); }
    bool MayStartWith(const std::uint8_t* head, std::size_t size) const override
    {
        // Looks at the header alone, without reading IFD0, so it may accept data that StartsHere
        // turns down.
        return size >= 16 && TiffMagic(head);
    }

    FileExtent FindEnd(ByteSource& source, std::uint64_t limit, bool limitIsSize) const override
    {
        FileExtent extent;
        // When the limit is only a bound on the search, it is cut to MaxRawBytes, so that a stray
        // offset cannot claim more than a raw file may hold. A known size is used as it is.
        const Layout layout = ReadLayout(source, std::min(limit, limitIsSize ? limit : MaxRawBytes));
        extent.Extension = layout.Extension;
        extent.Problem = layout.Problem;
        if (!layout.Tiff)
            return extent; // NotThisKind: no IFD0 to go on from
        if (limitIsSize) {
            extent.Length = source.Available(limit);
            extent.Verdict = layout.Problem.empty() && extent.Length == limit ? FileVerdict::Whole : FileVerdict::Partial;
            return extent;
        }
        // With no size given, the file ends at the furthest byte that any noted part reaches. If
        // the source holds fewer bytes than that, the file is partial even though its structure
        // raised no problem.
        extent.Length = source.Available(layout.End);
        extent.Verdict = layout.Problem.empty() && extent.Length == layout.End && layout.Tiff ? FileVerdict::Whole
                                                                                              : FileVerdict::Partial;
        if (extent.Verdict == FileVerdict::Partial && extent.Problem.empty())
            extent.Problem = "the file is cut short";
        return extent;
    }

    // Judges in steps, each done only when the one before it passes: the structure, the ends of
    // the coded strips, then the largest preview. The verdict starts as Partial and becomes Whole
    // at the end, so a problem found early leaves no thumbnail.
    FileJudgement Judge(ByteSource& source, std::uint64_t length, Bitmap* thumbnail) const override
    {
        FileJudgement j;
        LimitedSource within(source, length);
        const Layout layout = ReadLayout(within, length);
        j.Extension = layout.Extension;
        if (!layout.Tiff) {
            // Data that ran out before IFD0 could be read may still be a damaged file of this
            // kind; a wrong header or a bad first pointer is not.
            j.Verdict = layout.Truncated ? FileVerdict::Partial : FileVerdict::NotThisKind;
            j.Problem = layout.Problem;
            return j;
        }
        j.Verdict = FileVerdict::Partial;
        if (!layout.Problem.empty()) {
            j.Problem = layout.Problem;
        } else if (!CodedStripsEnd(within, layout.CodedStrips)) {
            j.Problem = "raw data does not end where its strip does";
        } else {
            EmbeddedJpeg preview;
            if (!LargestPreview(within, layout.Previews, preview))
                j.Verdict = FileVerdict::Whole; // no preview to judge: its structure is all there is
            else if (PreviewClean(within, preview, thumbnail, j.Problem))
                j.Verdict = FileVerdict::Whole;
            j.HasPicture = thumbnail && !thumbnail->Empty();
        }
        return j;
    }

    const std::vector<std::string>& Extensions() const override
    {
        static const std::vector<std::string> list = {"cr2", "nef", "nrw", "arw", "sr2", "dng",
                                                      "orf", "rw2", "pef", "srw", "tif", "tiff"};
        return list;
    }

private:
    // Raw data coded as JPEG streams (CR2, DNG) begins with a start-of-image marker and ends with
    // an end-of-image marker (a few bytes of padding may follow it): an overwritten end shows.
    static bool CodedStripsEnd(ByteSource& source, const std::vector<EmbeddedJpeg>& strips)
    {
        for (const EmbeddedJpeg& s : strips) {
            std::uint8_t head[2];
            std::uint8_t tail[64];
            // For a strip of 1000 bytes this reads bytes 936 to 999; a strip shorter than 64 is
            // read whole. NotePairs lists no empty strip, and one of a single byte fails at the
            // 2-byte read or the marker search.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.Length, sizeof tail));
            if (!source.ReadExact(s.Offset, head, 2) || !source.ReadExact(s.Offset + s.Length - n, tail, n))
                return false;
            if (!jpeg::StartsWithSoi(head, 2))
                return false;
            bool end = false;
            for (std::size_t i = 0; i + 1 < n && !end; ++i)
                end = tail[i] == jpeg::MarkerByte && tail[i + 1] == jpeg::EOI;
            if (!end)
                return false;
        }
        return true;
    }
};

} // namespace

// True when IFD0 can be read whole from these bytes, whatever problems the later parts have. Parts
// past `size` are expected here, since the buffer may be just the beginning of the file.
bool StartsTiff(const std::uint8_t* data, std::size_t size)
{
    if (!data || size < 16)
        return false;
    MemorySource source(data, size);
    Walker walker(source, size);
    const Layout layout = walker.Walk();
    // IFD0 beyond the first bytes: only the header could be tested.
    if (!layout.Tiff && layout.Truncated)
        return false;
    return layout.Tiff;
}

Layout ReadLayout(ByteSource& source, std::uint64_t limit)
{
    Walker walker(source, limit);
    return walker.Walk();
}

// `limit` may be larger than `size`: the IFDs are read from the bytes in memory, while a preview
// is listed if it lies inside the limit, even past those bytes. Offsets count from `tiff`, and the
// standard tags' previews come before those named by makers' tags.
std::vector<EmbeddedJpeg> ExifPreviews(const std::uint8_t* tiff, std::size_t size, std::uint64_t limit)
{
    MemorySource source(tiff, size);
    Walker walker(source, limit);
    Layout layout = walker.Walk();
    std::vector<EmbeddedJpeg> previews = std::move(layout.Previews);
    previews.insert(previews.end(), layout.MakerPreviews.begin(), layout.MakerPreviews.end());
    return previews;
}

} // namespace tiff

const Format& TiffFormat()
{
    // Built on the first call, which C++ makes once even with several threads, and kept until the
    // program ends, so the reference can be stored.
    static const tiff::Tiff format;
    return format;
}

} // namespace vellimar
