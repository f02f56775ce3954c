/*
 * Ties file kinds, formats and byte sources together for the scans. Kind names are parsed into a
 * KindSet, and that set then filters which format a header or a file name may give. Both lookups
 * go through the one table in Formats(), whose order decides which header test wins. The byte
 * sources cut reads at their own end, so a short count tells the caller where the bytes stop.
 * ShrinkBitmap stands apart and makes thumbnails.
 */
#include "formats/Format.h"

#include "formats/isobmff/Isobmff.h"
#include "formats/jpeg/JpegFormat.h"
#include "formats/raf/Raf.h"
#include "formats/tiff/Tiff.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vellimar {

namespace {

// Indexed by FileKind's value, so the order must follow the enum.
constexpr const char* Names[FileKindCount] = {"jpeg", "raw", "heic", "video"};

std::string Lower(std::string_view s)
{
    std::string out(s);
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

} // namespace

const char* KindName(FileKind kind) { return Names[static_cast<int>(kind)]; }

const char* KindExtensions(FileKind kind)
{
    switch (kind) {
    case FileKind::Jpeg: return "jpg, jpeg";
    case FileKind::Raw: return "cr2, cr3, nef, nrw, arw, sr2, dng, orf, rw2, pef, srw, raf";
    case FileKind::Heic: return "heic, heif";
    case FileKind::Video: return "mp4, mov, 3gp";
    }
    return "";
}

bool ParseKinds(std::string_view list, KindSet& kinds, std::string& error)
{
    // Collected apart from `kinds`, so the caller's set stays as it was when a name is unknown.
    KindSet parsed = KindSet::None();
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string name = Lower(Trim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        // Empty items are skipped: "jpeg,,raw" reads as two kinds, while "," alone ends in the
        // error below.
        if (name.empty())
            continue;
        bool known = false;
        for (int k = 0; k < FileKindCount; ++k)
            if (name == Names[k]) {
                parsed.Add(static_cast<FileKind>(k));
                known = true;
            }
        if (!known) {
            error = "unknown kind \"" + name + "\"";
            return false;
        }
    }
    if (parsed.Empty()) {
        error = "no kind named";
        return false;
    }
    kinds = parsed;
    return true;
}

std::string KindList(KindSet kinds)
{
    std::string out;
    for (int k = 0; k < FileKindCount; ++k)
        if (kinds.Has(static_cast<FileKind>(k))) {
            if (!out.empty())
                out += ',';
            out += Names[k];
        }
    return out;
}

std::uint64_t ByteSource::Available(std::uint64_t upTo)
{
    // The largest n <= upTo with byte n - 1 readable.
    std::uint64_t low = 0, high = upTo;
    while (low < high) {
        // Rounded up so that mid is at least 1: with low 0 and high 1, rounding down would give 0,
        // and mid - 1 would wrap. For 5 readable bytes and upTo 8, mid goes 4 (read), 6 (fails), 5
        // (read), giving 5. The search counts on the bytes being readable without a gap up to the
        // end.
        const std::uint64_t mid = low + (high - low + 1) / 2;
        std::uint8_t b;
        if (Read(mid - 1, &b, 1) == 1)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

std::size_t MemorySource::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size)
{
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= size_)
        return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
    if (n > 0)
        std::memcpy(out, data_ + offset, n);
    return n;
}

// The size is cut to what is left before the limit, so `inner_` is never asked for a byte at or
// past it.
std::size_t LimitedSource::Read(std::uint64_t offset, std::uint8_t* out, std::size_t size)
{
    if (offset >= limit_)
        return 0;
    return inner_.Read(offset, out, static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - offset)));
}

const std::vector<const Format*>& Formats()
{
    // JPEG first: its header test is the one the scans have always asked first.
    static const std::vector<const Format*> table = {&JpegFormat(), &TiffFormat(), &RafFormat(), &IsobmffFormat()};
    return table;
}

const Format* FormatStartingAt(const std::uint8_t* data, std::size_t size, KindSet kinds)
{
    for (const Format* f : Formats())
        if (f->StartsHere(data, size))
            return kinds.Has(f->KindOf(data, size)) ? f : nullptr;
    return nullptr;
}

const Format* FormatForExtension(std::string_view ext)
{
    const std::string e = Lower(ext);
    for (const Format* f : Formats()) {
        const auto& list = f->Extensions();
        if (std::find(list.begin(), list.end(), e) != list.end())
            return f;
    }
    return nullptr;
}

const Format* FormatForName(std::string_view name, KindSet kinds, FileKind* kind)
{
    // Only the last dot counts, and a name ending in one has no extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size())
        return nullptr;
    const std::string ext = Lower(name.substr(dot + 1));
    const Format* format = FormatForExtension(ext);
    if (!format)
        return nullptr;
    FileKind k = format->Kind();
    // One ISO media format serves three kinds: the extension says which.
    if (format == &IsobmffFormat())
        k = ext == "heic" || ext == "heif" || ext == "hif" ? FileKind::Heic : ext == "cr3" ? FileKind::Raw : FileKind::Video;
    if (!kinds.Has(k))
        return nullptr;
    // Written only on success; on nullptr the caller's value is untouched.
    if (kind)
        *kind = k;
    return format;
}

Bitmap ShrinkBitmap(const Bitmap& in, int maxSide)
{
    // The buffer must match the sides exactly, since the copy below indexes it unchecked.
    if (in.Empty() || maxSide <= 0 || static_cast<std::size_t>(in.Width) * static_cast<std::size_t>(in.Height) * 3 != in.Rgb.size())
        return {};
    const int longest = std::max(in.Width, in.Height);
    if (longest <= maxSide)
        return in;
    Bitmap out;
    // The longer side becomes maxSide and the other is rounded down: 6000 x 4000 at 160 gives 160
    // x 106. A very thin picture would round to 0, so each side is kept at 1 or more.
    out.Width = std::max(1, static_cast<int>(static_cast<long long>(in.Width) * maxSide / longest));
    out.Height = std::max(1, static_cast<int>(static_cast<long long>(in.Height) * maxSide / longest));
    out.Rgb.resize(static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Height) * 3);
    for (int y = 0; y < out.Height; ++y) {
        // As y stays below out.Height, sy stays below in.Height: row 105 of 106 takes row 3962 of
        // 4000.
        const int sy = static_cast<int>(static_cast<long long>(y) * in.Height / out.Height);
        for (int x = 0; x < out.Width; ++x) {
            const int sx = static_cast<int>(static_cast<long long>(x) * in.Width / out.Width);
            const std::size_t from = (static_cast<std::size_t>(sy) * static_cast<std::size_t>(in.Width) + static_cast<std::size_t>(sx)) * 3;
            const std::size_t to = (static_cast<std::size_t>(y) * static_cast<std::size_t>(out.Width) + static_cast<std::size_t>(x)) * 3;
            std::memcpy(&out.Rgb[to], &in.Rgb[from], 3);
        }
    }
    return out;
}

} // namespace vellimar
