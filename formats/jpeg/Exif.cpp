/*
 * Reads the camera make, orientation, colour space, capture time and thumbnail position from a
 * JPEG's Exif segment, and separately turns a decoded picture upright. ReadExif goes through the
 * segments to the first usable Exif one and hands its TIFF part to FromTiff, which finds entries
 * with Tiff::Find and decodes them with Text or Number. Offsets inside that part count from its
 * own start; ReadExif alone converts the thumbnail's to one from the photo's start. A missing or
 * malformed value is no error: its fact just stays unset, and the others are still read.
 */
#include "formats/jpeg/Exif.h"

#include "formats/ByteOrder.h"
#include "formats/jpeg/JpegMarkers.h"

#include <string_view>
#include <utility>
#include <vector>

namespace vellimar {

namespace {

// Make, Orientation and ExifIfd are looked up in IFD0, the time tags and ColorSpace in the IFD
// that ExifIfd points to, and the two thumbnail tags in IFD1.
constexpr std::uint16_t TagMake = 0x010F;
constexpr std::uint16_t TagOrientation = 0x0112;
constexpr std::uint16_t TagExifIfd = 0x8769;
constexpr std::uint16_t TagDateTimeOriginal = 0x9003;
constexpr std::uint16_t TagOffsetTimeOriginal = 0x9011;
constexpr std::uint16_t TagSubSecTimeOriginal = 0x9291;
constexpr std::uint16_t TagColorSpace = 0xA001;
constexpr std::uint16_t TagThumbnailOffset = 0x0201; // JPEGInterchangeFormat
constexpr std::uint16_t TagThumbnailLength = 0x0202;
constexpr std::uint16_t TypeAscii = 2;
constexpr std::uint16_t TypeShort = 3;
constexpr std::uint16_t TypeLong = 4;

// The TIFF structure inside the APP1 segment; every read stays inside it.
struct Tiff {
    // Not owned: the photo's buffer must outlive this and every string_view that Text returns.
    const std::uint8_t* data;
    std::size_t size;
    bytes::Order order;

    struct Entry {
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        const std::uint8_t* value = nullptr; // the 4-byte value field
    };

    // The entry of `tag` in the IFD at `offset`, if the IFD and the entry lie inside.
    std::optional<Entry> Find(std::uint32_t offset, std::uint16_t tag) const
    {
        if (offset > size || size - offset < 2)
            return std::nullopt;
        const std::uint32_t entries = order.U16(data + offset);
        // The whole table must fit before any entry is read. With 37 bytes left and 3 entries, (37
        // - 2) / 12 = 2 is too few, so nothing is found, not even an entry that lies inside.
        if ((size - offset - 2) / 12 < entries)
            return std::nullopt;
        for (std::uint32_t i = 0; i < entries; ++i) {
            // An entry takes 12 bytes: tag at 0, type at 2, count at 4, value field at 8. The
            // first one with the tag wins.
            const std::uint8_t* e = data + offset + 2 + i * 12;
            if (order.U16(e) == tag)
                return Entry{order.U16(e + 2), order.U32(e + 4), e + 8};
        }
        return std::nullopt;
    }

    // An ASCII value up to its terminating zero, when it lies inside.
    std::optional<std::string_view> Text(const std::optional<Entry>& entry) const
    {
        if (!entry || entry->type != TypeAscii || entry->count == 0)
            return std::nullopt;
        const std::uint8_t* start = entry->value;
        // Up to 4 bytes, the terminating zero included, sit in the value field itself; longer text
        // has its offset there. So "12" with its zero (count 3) is read in place, and "+09:00"
        // (count 7) through the offset.
        if (entry->count > 4) {
            const std::uint32_t at = order.U32(entry->value);
            if (at > size || size - at < entry->count)
                return std::nullopt;
            start = data + at;
        }
        std::size_t length = 0;
        while (length < entry->count && start[length] != 0)
            ++length;
        return std::string_view(reinterpret_cast<const char*>(start), length);
    }

    std::optional<std::uint32_t> Number(const std::optional<Entry>& entry) const
    {
        if (!entry || entry->count != 1)
            return std::nullopt;
        // A SHORT fills the first two bytes of the value field in either byte order, so it is read
        // there and not as part of a 32-bit number.
        if (entry->type == TypeShort)
            return order.U16(entry->value);
        if (entry->type == TypeLong)
            return order.U32(entry->value);
        return std::nullopt;
    }
};

std::string Trimmed(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    // Takes off spaces and control bytes, zeros among them. The cast keeps bytes from 0x80 up from
    // counting as negative where char is signed, which would trim them too.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    return std::string(text.substr(begin, end - begin));
}

// The number in text[at, at + digits), or -1 when any of them is no digit.
int Digits(std::string_view text, std::size_t at, std::size_t digits)
{
    if (text.size() < at + digits)
        return -1;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY:MM:DD HH:MM:SS"; a camera that does not know the date writes blanks or zeros.
std::optional<Timestamp> DateTime(std::string_view text)
{
    if (text.size() < 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    Timestamp t;
    t.Year = Digits(text, 0, 4);
    t.Month = Digits(text, 5, 2);
    t.Day = Digits(text, 8, 2);
    t.Hour = Digits(text, 11, 2);
    t.Minute = Digits(text, 14, 2);
    t.Second = Digits(text, 17, 2);
    // The year test turns down both a failed read (-1) and "0000". A -1 in another field is not
    // tested here, so that rests on IsValidTimestamp.
    if (t.Year < 1 || !IsValidTimestamp(t))
        return std::nullopt;
    return t;
}

// "+HH:MM" or "-HH:MM".
std::optional<int> Offset(std::string_view text)
{
    if (text.size() < 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':')
        return std::nullopt;
    const int hours = Digits(text, 1, 2);
    const int minutes = Digits(text, 4, 2);
    if (hours < 0 || minutes < 0 || minutes > 59)
        return std::nullopt;
    // "-05:30" gives 5 * 60 + 30 = 330 and returns -330. The hours have no upper limit here;
    // FromTiff puts the result through IsValidTimestamp.
    const int total = hours * 60 + minutes;
    return text[0] == '-' ? -total : total;
}

// The thumbnail of IFD1 (the IFD after IFD0), as offset and length inside the TIFF structure.
void FindThumbnail(const Tiff& tiff, std::uint32_t ifd0, ExifFacts& facts)
{
    if (ifd0 > tiff.size || tiff.size - ifd0 < 2)
        return;
    const std::uint32_t entries = tiff.order.U16(tiff.data + ifd0);
    // The 4-byte offset of the next IFD follows the last entry: with IFD0 at 8 and 10 entries it
    // stands at 8 + 2 + 120 = 130. The first test must stay first, as it keeps the subtraction in
    // the second from wrapping.
    if ((tiff.size - ifd0 - 2) / 12 < entries || (tiff.size - ifd0 - 2 - entries * 12) < 4)
        return;
    const std::uint32_t ifd1 = tiff.order.U32(tiff.data + ifd0 + 2 + entries * 12);
    if (ifd1 == 0)
        return;
    const std::optional<std::uint32_t> at = tiff.Number(tiff.Find(ifd1, TagThumbnailOffset));
    const std::optional<std::uint32_t> length = tiff.Number(tiff.Find(ifd1, TagThumbnailLength));
    if (!at || !length || *length == 0 || *at > tiff.size || tiff.size - *at < *length)
        return;
    // Set only together and after the range check, so a ThumbnailSize above 0 tells ReadExif that
    // the offset is usable.
    facts.ThumbnailAt = *at;
    facts.ThumbnailSize = *length;
}

ExifFacts FromTiff(const Tiff& tiff)
{
    ExifFacts facts;
    if (tiff.size < 8 || tiff.order.U16(tiff.data + 2) != 42)
        return facts;
    const std::uint32_t ifd0 = tiff.order.U32(tiff.data + 4);
    // Done before the returns below, so a photo without an Exif IFD or a date still gets its
    // thumbnail.
    FindThumbnail(tiff, ifd0, facts);
    if (const std::optional<std::string_view> make = tiff.Text(tiff.Find(ifd0, TagMake)))
        facts.Make = Trimmed(*make);
    if (const std::optional<std::uint32_t> orientation = tiff.Number(tiff.Find(ifd0, TagOrientation));
        orientation && *orientation >= 1 && *orientation <= 8)
        facts.Orientation = static_cast<int>(*orientation);
    const std::optional<std::uint32_t> exif = tiff.Number(tiff.Find(ifd0, TagExifIfd));
    if (!exif)
        return facts;
    if (const std::optional<std::uint32_t> space = tiff.Number(tiff.Find(*exif, TagColorSpace)))
        facts.ColorSpace = static_cast<int>(*space);
    const std::optional<std::string_view> taken = tiff.Text(tiff.Find(*exif, TagDateTimeOriginal));
    if (!taken)
        return facts;
    facts.Taken = DateTime(*taken);
    // The fraction and the UTC offset only refine a date, so without a valid one they are not
    // read.
    if (!facts.Taken)
        return facts;
    // Hundredths (or finer) of the second: the first three digits are milliseconds.
    if (const std::optional<std::string_view> subSec = tiff.Text(tiff.Find(*exif, TagSubSecTimeOriginal))) {
        const std::string digits = Trimmed(*subSec);
        int millis = 0;
        std::size_t used = 0;
        for (; used < 3 && used < digits.size() && digits[used] >= '0' && digits[used] <= '9'; ++used)
            millis = millis * 10 + (digits[used] - '0');
        // Text that breaks off before three digits must end there: "5" becomes 500 and "123456"
        // becomes 123, while "12x" is ignored.
        if (used > 0 && (used == digits.size() || used == 3)) {
            for (std::size_t k = used; k < 3; ++k)
                millis *= 10;
            facts.Taken->Millisecond = millis;
        }
    }
    if (const std::optional<std::string_view> offset = tiff.Text(tiff.Find(*exif, TagOffsetTimeOriginal))) {
        // Stored first so that the timestamp is validated together with its offset; if that fails,
        // only the offset is dropped and the local time stays.
        facts.Taken->UtcOffsetMinutes = Offset(*offset);
        if (!IsValidTimestamp(*facts.Taken))
            facts.Taken->UtcOffsetMinutes.reset();
    }
    return facts;
}

} // namespace

void ApplyOrientation(Bitmap& picture, int orientation)
{
    // Orientation 1 and unknown values leave the picture alone. The size test holds the pixels to
    // 3 bytes each without row padding, which the index arithmetic below depends on.
    if (orientation < 2 || orientation > 8 || picture.Empty() ||
        picture.Rgb.size() != static_cast<std::size_t>(picture.Width) * static_cast<std::size_t>(picture.Height) * 3)
        return;
    const int w = picture.Width;
    const int h = picture.Height;
    const bool swapped = orientation >= 5;
    const int outW = swapped ? h : w;
    const int outH = swapped ? w : h;
    // A second buffer is needed because writing in place would overwrite pixels that are still to
    // be read.
    std::vector<std::uint8_t> out(picture.Rgb.size());
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            // The stored pixel that shows at (x, y) once the picture is upright.
            int sx = x;
            int sy = y;
            // Orientations 5 to 8 also exchange the axes. For 6 with a stored 4 x 3 picture, the
            // output is 3 x 4 and its pixel (0, 0) comes from sx = 0, sy = 2, the stored bottom
            // left: a quarter turn clockwise.
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            const std::size_t from = (static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(sx)) * 3;
            const std::size_t to = (static_cast<std::size_t>(y) * static_cast<std::size_t>(outW) + static_cast<std::size_t>(x)) * 3;
            out[to] = picture.Rgb[from];
            out[to + 1] = picture.Rgb[from + 1];
            out[to + 2] = picture.Rgb[from + 2];
        }
    }
    picture.Rgb = std::move(out);
    picture.Width = outW;
    picture.Height = outH;
}

ExifFacts ReadExif(const std::uint8_t* data, std::size_t size)
{
    if (size < 4 || !jpeg::StartsWithSoi(data, size))
        return {};
    // The segments before the frame, up to the start of scan.
    jpeg::SegmentReader reader(data, size, 2);
    for (;;) {
        jpeg::Segment s;
        // SOS and EOI end the search before a length is read, and a segment that cannot be read
        // ends it too, giving empty facts.
        if (reader.NextMarker(s) != jpeg::SegmentStatus::Ok || s.Marker == jpeg::SOS || s.Marker == jpeg::EOI ||
            reader.ReadLength(s) != jpeg::SegmentStatus::Ok)
            break;
        const std::uint8_t* body = data + s.Body();
        const std::size_t bodySize = s.BodySize();
        // 14 is the 6-byte identifier plus the 8-byte TIFF header. The explicit length of 6 keeps
        // the two zeros in the comparison; without it the literal would end after "Exif".
        if (s.Marker == jpeg::APP1 && bodySize >= 14 &&
            std::string_view(reinterpret_cast<const char*>(body), 6) == std::string_view("Exif\0\0", 6)) {
            const std::uint8_t* tiff = body + 6;
            // An unknown byte-order mark lets the search go on to later segments, but a known one
            // settles it, even when FromTiff finds nothing.
            if ((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M')) {
                ExifFacts facts = FromTiff(Tiff{tiff, bodySize - 6, bytes::Order{tiff[0] == 'M'}});
                if (facts.ThumbnailSize > 0)
                    facts.ThumbnailAt += static_cast<std::size_t>(tiff - data); // from the photo's start
                return facts;
            }
        }
    }
    return {};
}

} // namespace vellimar
