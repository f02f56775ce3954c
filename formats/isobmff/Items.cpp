// A picture's items: where each lies (iloc), which are coded pictures (iinf), their decoder
// setups (hvcC in ipco, associated by ipma), and the NAL units each one holds.
#include "formats/isobmff/Boxes.h"

#include "formats/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace vellimar {

namespace isobmff {

namespace {

using bytes::Be16;
using bytes::Be32;

constexpr const char* TooManyItems = "too many items to check";

struct ItemExtent {
    std::uint64_t Offset = 0; // base offset included
    std::uint64_t Length = 0;
};

// Items are held compactly, their extents in one list: an item costs 16 bytes and an extent 16,
// and both are bounded by counts of the program's own (MaxItems, MaxItemExtents).
struct ItemPlace {
    std::uint32_t Id = 0;
    std::uint32_t First = 0; // its extents: ItemTable::Extents[First, First + Count)
    std::uint32_t Count = 0;
    std::uint8_t Method = 0; // 0: in the file, 1: in idat, 2: in another item
};

struct ItemTable {
    std::vector<ItemPlace> Places;
    std::vector<ItemExtent> Extents;
    const ItemExtent* begin(const ItemPlace& place) const { return Extents.data() + place.First; }
    const ItemExtent* end(const ItemPlace& place) const { return Extents.data() + place.First + place.Count; }
};

enum class Locations { Read, Malformed, TooMany };

struct MetaBoxes {
    std::vector<Box> Children;
    const Box* Iloc = nullptr;
    const Box* Iinf = nullptr;
    const Box* Iprp = nullptr;
    const Box* Idat = nullptr;
    const Box* Iref = nullptr;
};

bool ReadMeta(const std::uint8_t* meta, std::size_t size, MetaBoxes& boxes, std::string& problem)
{
    Box box;
    if (!BoxAt(meta, 0, size, box) || box.Size != size || size < 12) {
        problem = "the picture's metadata is cut short";
        return false;
    }
    if (!Children(meta, 12, size, boxes.Children)) { // a full box: version and flags first
        problem = "a box does not fill the metadata";
        return false;
    }
    for (const Box& c : boxes.Children) {
        if (c.Type == Fourcc("iloc"))
            boxes.Iloc = &c;
        else if (c.Type == Fourcc("iinf"))
            boxes.Iinf = &c;
        else if (c.Type == Fourcc("iprp"))
            boxes.Iprp = &c;
        else if (c.Type == Fourcc("idat"))
            boxes.Idat = &c;
        else if (c.Type == Fourcc("iref"))
            boxes.Iref = &c;
    }
    return true;
}

// The item locations of an iloc box. Every count is bounded by the bytes that must hold it, and
// the items and their extents by MaxItems and MaxItemExtents.
Locations ReadLocations(const std::uint8_t* p, const std::uint8_t* end, ItemTable& table)
{
    auto need = [&](std::size_t n) { return static_cast<std::size_t>(end - p) >= n; };
    if (!need(8))
        return Locations::Malformed;
    const int version = p[0];
    const int offsetSize = p[4] >> 4, lengthSize = p[4] & 15, baseSize = p[5] >> 4;
    const int indexSize = version >= 1 ? (p[5] & 15) : 0;
    auto validSize = [](int s) { return s == 0 || s == 4 || s == 8; };
    if (version > 2 || !validSize(offsetSize) || !validSize(lengthSize) || !validSize(baseSize) || !validSize(indexSize))
        return Locations::Malformed;
    p += 6;
    const int idBytes = version < 2 ? 2 : 4;
    if (!need(static_cast<std::size_t>(idBytes)))
        return Locations::Malformed;
    const std::uint64_t items = ReadSized(p, idBytes);
    p += idBytes;
    const std::size_t fixed = static_cast<std::size_t>(idBytes + (version >= 1 ? 2 : 0) + 2 + baseSize + 2);
    if (items > static_cast<std::size_t>(end - p) / fixed)
        return Locations::Malformed;
    if (items > MaxItems)
        return Locations::TooMany;
    table.Places.reserve(static_cast<std::size_t>(items));
    for (std::uint64_t i = 0; i < items; ++i) {
        if (!need(fixed))
            return Locations::Malformed;
        ItemPlace place;
        place.Id = static_cast<std::uint32_t>(ReadSized(p, idBytes));
        place.First = static_cast<std::uint32_t>(table.Extents.size());
        p += idBytes;
        if (version >= 1) {
            place.Method = static_cast<std::uint8_t>(Be16(p) & 15);
            p += 2;
        }
        p += 2; // data reference index
        const std::uint64_t base = ReadSized(p, baseSize);
        p += baseSize;
        const std::uint32_t extents = Be16(p);
        p += 2;
        const std::size_t each = static_cast<std::size_t>(indexSize + offsetSize + lengthSize);
        if (each > 0 && extents > static_cast<std::size_t>(end - p) / each)
            return Locations::Malformed;
        // Extents of no bytes all say the same (offset 0, to the end): one stands for them.
        const std::uint32_t kept = each == 0 ? std::min<std::uint32_t>(extents, 1) : extents;
        if (kept > MaxItemExtents - table.Extents.size())
            return Locations::TooMany;
        for (std::uint32_t e = 0; e < kept; ++e) {
            p += indexSize;
            const std::uint64_t offset = ReadSized(p, offsetSize);
            p += offsetSize;
            const std::uint64_t bytes = ReadSized(p, lengthSize);
            p += lengthSize;
            if (offset > ~base)
                return Locations::Malformed;
            table.Extents.push_back({base + offset, bytes});
        }
        place.Count = kept;
        table.Places.push_back(place);
    }
    return Locations::Read;
}

// The coded-picture items (type hvc1) of an iinf box.
bool ReadCodedItems(const std::uint8_t* meta, const Box& iinf, std::vector<std::uint32_t>& ids)
{
    const std::size_t from = static_cast<std::size_t>(iinf.Offset + iinf.Header);
    const std::size_t end = static_cast<std::size_t>(iinf.Offset + iinf.Size);
    if (end - from < 6)
        return false;
    const std::size_t entries = from + (meta[from] == 0 ? 6 : 8);
    std::vector<Box> infes;
    if (entries > end || !Children(meta, entries, end, infes))
        return false;
    for (const Box& infe : infes) {
        const std::uint8_t* p = meta + infe.Offset + infe.Header;
        const std::size_t size = static_cast<std::size_t>(infe.Size - infe.Header);
        if (infe.Type != Fourcc("infe") || size < 4 || p[0] < 2)
            continue; // versions 0 and 1 name no item type
        const std::size_t idBytes = p[0] == 2 ? 2 : 4;
        if (size < 4 + idBytes + 2 + 4)
            return false;
        if (Be32(p + 4 + idBytes + 2) == Fourcc("hvc1"))
            ids.push_back(static_cast<std::uint32_t>(ReadSized(p + 4, static_cast<int>(idBytes))));
    }
    return true;
}

// How many bytes each NAL unit's length takes in the items that an hvcC box describes, after
// checking the box's own parameter sets; 0 when it is malformed.
int NalLengthBytes(const std::uint8_t* p, std::size_t size)
{
    if (size < 23)
        return 0;
    const int lengthBytes = (p[21] & 3) + 1;
    if (lengthBytes == 3)
        return 0;
    std::size_t at = 23;
    for (int array = 0; array < p[22]; ++array) {
        if (size - at < 3)
            return 0;
        const int units = Be16(p + at + 1);
        at += 3;
        for (int u = 0; u < units; ++u) {
            if (size - at < 2)
                return 0;
            const std::size_t n = Be16(p + at);
            if (n < 2 || size - at - 2 < n || (p[at + 2] & 0x80) != 0)
                return 0;
            at += 2 + n;
        }
    }
    return at == size ? lengthBytes : 0;
}

// Calls visit(item, index, property) for each property (index in ipco, from 0) that ipma
// associates with an item; false where the tables are malformed or visit says stop.
template <typename Visit>
bool ForEachAssociation(const std::uint8_t* meta, const Box& iprp, Visit visit)
{
    std::vector<Box> parts;
    if (!Children(meta, static_cast<std::size_t>(iprp.Offset + iprp.Header), static_cast<std::size_t>(iprp.Offset + iprp.Size),
                  parts))
        return false;
    std::vector<Box> properties;
    const Box* ipco = nullptr;
    for (const Box& b : parts)
        if (b.Type == Fourcc("ipco"))
            ipco = &b;
    if (!ipco || !Children(meta, static_cast<std::size_t>(ipco->Offset + ipco->Header),
                           static_cast<std::size_t>(ipco->Offset + ipco->Size), properties))
        return false;
    for (const Box& ipma : parts) {
        if (ipma.Type != Fourcc("ipma"))
            continue;
        const std::uint8_t* p = meta + ipma.Offset + ipma.Header;
        const std::uint8_t* end = meta + ipma.Offset + ipma.Size;
        if (end - p < 8)
            return false;
        const int version = p[0];
        const bool wide = (p[3] & 1) != 0;
        const std::uint64_t entries = Be32(p + 4);
        p += 8;
        const std::size_t idBytes = version < 1 ? 2 : 4;
        if (entries > static_cast<std::size_t>(end - p) / (idBytes + 1))
            return false;
        for (std::uint64_t e = 0; e < entries; ++e) {
            if (static_cast<std::size_t>(end - p) < idBytes + 1)
                return false;
            const auto id = static_cast<std::uint32_t>(ReadSized(p, static_cast<int>(idBytes)));
            const int count = p[idBytes];
            p += idBytes + 1;
            const std::size_t each = wide ? 2 : 1;
            if (static_cast<std::size_t>(end - p) < each * static_cast<std::size_t>(count))
                return false;
            for (int a = 0; a < count; ++a, p += each) {
                const std::size_t index = wide ? (Be16(p) & 0x7FFF) : (p[0] & 0x7F);
                if (index != 0 && index <= properties.size() && !visit(id, index - 1, properties[index - 1]))
                    return false;
            }
        }
    }
    return true;
}

// For each item: the NAL length size of its hvcC (ipco properties associated by ipma).
bool ReadLengthSizes(const std::uint8_t* meta, const Box& iprp, std::vector<std::pair<std::uint32_t, int>>& sizes,
                     std::string& problem)
{
    // Each decoder setup is checked once, however many items it is associated with: 0 not yet
    // checked, else its NAL length size.
    std::vector<int> lengthBytes;
    return ForEachAssociation(meta, iprp, [&](std::uint32_t id, std::size_t index, const Box& hvcc) {
        if (hvcc.Type != Fourcc("hvcC"))
            return true;
        if (index >= lengthBytes.size())
            lengthBytes.resize(index + 1, 0);
        int& n = lengthBytes[index];
        if (n == 0)
            n = NalLengthBytes(meta + hvcc.Offset + hvcc.Header, static_cast<std::size_t>(hvcc.Size - hvcc.Header));
        if (n == 0) {
            problem = "a picture's decoder setup is malformed";
            return false;
        }
        if (sizes.size() >= MaxItems) {
            problem = TooManyItems;
            return false;
        }
        sizes.emplace_back(id, n);
        return true;
    });
}

// A coded picture's bytes as its encoder wrote them: NAL units, each after its length, filling
// the item exactly; every unit's header sound (forbidden bit clear, no reserved type, temporal
// id set), no start-code pattern inside a unit (an encoder escapes 00 00 00, 00 00 01 and
// 00 00 02 within it) and no unit ending in a zero byte.
bool NalUnitsSound(const std::uint8_t* p, std::size_t size, int lengthBytes)
{
    std::size_t at = 0;
    while (at < size) {
        if (size - at < static_cast<std::size_t>(lengthBytes))
            return false;
        std::uint64_t n = 0;
        for (int k = 0; k < lengthBytes; ++k)
            n = (n << 8) | p[at + static_cast<std::size_t>(k)];
        at += static_cast<std::size_t>(lengthBytes);
        if (n < 2 || n > size - at)
            return false;
        const std::uint8_t* unit = p + at;
        const int type = (unit[0] >> 1) & 0x3F;
        if ((unit[0] & 0x80) != 0 || (unit[1] & 7) == 0 || (type >= 22 && type <= 31) || (type >= 41 && type <= 47))
            return false;
        if (unit[n - 1] == 0)
            return false;
        for (const std::uint8_t* z = unit + 2; z + 2 < unit + n;) {
            z = static_cast<const std::uint8_t*>(std::memchr(z, 0, static_cast<std::size_t>(unit + n - 2 - z)));
            if (!z)
                break;
            if (z[1] == 0 && z[2] <= 2)
                return false;
            ++z;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// The type of item `id` in an iinf box (versions 2 and 3 of infe name it); 0 where none is named.
std::uint32_t ItemType(const std::uint8_t* meta, const Box& iinf, std::uint32_t id)
{
    const std::size_t from = static_cast<std::size_t>(iinf.Offset + iinf.Header);
    const std::size_t end = static_cast<std::size_t>(iinf.Offset + iinf.Size);
    if (end - from < 6)
        return 0;
    const std::size_t entries = from + (meta[from] == 0 ? 6 : 8);
    std::vector<Box> infes;
    if (entries > end || !Children(meta, entries, end, infes))
        return 0;
    for (const Box& infe : infes) {
        const std::uint8_t* p = meta + infe.Offset + infe.Header;
        const std::size_t size = static_cast<std::size_t>(infe.Size - infe.Header);
        if (infe.Type != Fourcc("infe") || size < 4 || p[0] < 2)
            continue;
        const std::size_t idBytes = p[0] == 2 ? 2 : 4;
        if (size >= 4 + idBytes + 2 + 4 && ReadSized(p + 4, static_cast<int>(idBytes)) == id)
            return Be32(p + 4 + idBytes + 2);
    }
    return 0;
}

// The items that item `from` references with `type` in an iref box, in their order.
std::vector<std::uint32_t> References(const std::uint8_t* meta, const Box& iref, std::uint32_t from, std::uint32_t type)
{
    std::vector<std::uint32_t> to;
    const std::size_t first = static_cast<std::size_t>(iref.Offset + iref.Header);
    const std::size_t end = static_cast<std::size_t>(iref.Offset + iref.Size);
    std::vector<Box> refs;
    if (end - first < 4 || !Children(meta, first + 4, end, refs))
        return to;
    const std::size_t idBytes = meta[first] == 0 ? 2 : 4;
    for (const Box& ref : refs) {
        const std::uint8_t* p = meta + ref.Offset + ref.Header;
        const std::size_t size = static_cast<std::size_t>(ref.Size - ref.Header);
        if (ref.Type != type || size < idBytes + 2 || ReadSized(p, static_cast<int>(idBytes)) != from)
            continue;
        const std::size_t count = Be16(p + idBytes);
        for (std::size_t k = 0; k < count && idBytes + 2 + (k + 1) * idBytes <= size && to.size() < MaxItems; ++k)
            to.push_back(static_cast<std::uint32_t>(ReadSized(p + idBytes + 2 + k * idBytes, static_cast<int>(idBytes))));
    }
    return to;
}

// The first bytes (up to `size`) of item `id`'s data: in the file or in idat. How many were had.
std::size_t ItemHead(const std::uint8_t* meta, const MetaBoxes& boxes, const std::uint8_t* file, std::uint64_t length,
                     std::uint32_t id, std::uint8_t* out, std::size_t size)
{
    ItemTable table;
    if (!boxes.Iloc || ReadLocations(meta + boxes.Iloc->Offset + boxes.Iloc->Header,
                                     meta + boxes.Iloc->Offset + boxes.Iloc->Size, table) != Locations::Read)
        return 0;
    for (const ItemPlace& place : table.Places) {
        if (place.Id != id || place.Count == 0 || place.Method > 1)
            continue;
        const ItemExtent& e = *table.begin(place);
        const std::uint8_t* data = file;
        std::uint64_t within = length;
        if (place.Method == 1) {
            if (!boxes.Idat)
                return 0;
            data = meta + boxes.Idat->Offset + boxes.Idat->Header;
            within = boxes.Idat->Size - boxes.Idat->Header;
        }
        if (e.Offset >= within)
            return 0;
        const std::uint64_t bytes = e.Length == 0 ? within - e.Offset : std::min(e.Length, within - e.Offset);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size));
        std::memcpy(out, data + e.Offset, n);
        return n;
    }
    return 0;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > ~b ? ~std::uint64_t{0} : a + b; }

} // namespace

bool CheckItems(const std::uint8_t* meta, std::size_t size, std::uint64_t length, std::string& problem)
{
    MetaBoxes boxes;
    if (!ReadMeta(meta, size, boxes, problem))
        return false;
    if (!boxes.Iloc) {
        problem = "no item locations";
        return false;
    }
    ItemTable table;
    const Locations located = ReadLocations(meta + boxes.Iloc->Offset + boxes.Iloc->Header,
                                         meta + boxes.Iloc->Offset + boxes.Iloc->Size, table);
    if (located != Locations::Read) {
        problem = located == Locations::TooMany ? TooManyItems : "the item locations are malformed";
        return false;
    }
    const std::uint64_t idatSize = boxes.Idat ? boxes.Idat->Size - boxes.Idat->Header : 0;
    for (const ItemPlace& place : table.Places) {
        if (place.Method > 1)
            continue; // inside another item: that item's extents are checked
        const std::uint64_t within = place.Method == 0 ? length : idatSize;
        for (const ItemExtent* e = table.begin(place); e != table.end(place); ++e)
            if (e->Offset > within || e->Length > within - e->Offset) {
                problem = "an item lies outside the file";
                return false;
            }
    }
    return true;
}

bool CheckCodedItems(const std::uint8_t* meta, std::size_t size, ByteSource& source, std::uint64_t length,
                     std::string& problem)
{
    MetaBoxes boxes;
    if (!ReadMeta(meta, size, boxes, problem))
        return false;
    if (!boxes.Iloc || !boxes.Iinf || !boxes.Iprp)
        return true; // no coded pictures described: nothing to walk
    ItemTable table;
    std::vector<std::uint32_t> coded;
    std::vector<std::pair<std::uint32_t, int>> lengthSizes;
    std::string setupProblem;
    const Locations located = ReadLocations(meta + boxes.Iloc->Offset + boxes.Iloc->Header,
                                         meta + boxes.Iloc->Offset + boxes.Iloc->Size, table);
    if (located == Locations::TooMany)
        setupProblem = TooManyItems;
    if (located != Locations::Read || !ReadCodedItems(meta, *boxes.Iinf, coded) ||
        !ReadLengthSizes(meta, *boxes.Iprp, lengthSizes, setupProblem)) {
        problem = setupProblem.empty() ? "the picture's item tables are malformed" : setupProblem;
        return false;
    }
    // Looked up by item: sorted, so that a file of many items costs no more than its tables' size.
    std::sort(coded.begin(), coded.end());
    std::stable_sort(lengthSizes.begin(), lengthSizes.end(),
                     [](const std::pair<std::uint32_t, int>& a, const std::pair<std::uint32_t, int>& b) {
                         return a.first < b.first;
                     });
    std::vector<std::uint8_t> bytes;
    std::uint64_t total = 0;
    for (const ItemPlace& place : table.Places) {
        if (!std::binary_search(coded.begin(), coded.end(), place.Id) || place.Method > 1)
            continue;
        const auto setup = std::lower_bound(
            lengthSizes.begin(), lengthSizes.end(), place.Id,
            [](const std::pair<std::uint32_t, int>& s, std::uint32_t id) { return s.first < id; });
        if (setup == lengthSizes.end() || setup->first != place.Id) {
            problem = "a coded picture without its decoder setup";
            return false;
        }
        bytes.clear();
        const std::uint64_t idat = boxes.Idat ? boxes.Idat->Size - boxes.Idat->Header : 0;
        for (const ItemExtent* in = table.begin(place); in != table.end(place); ++in) {
            ItemExtent e = *in;
            // A length of 0 runs to the end of the data the item lies in.
            const std::uint64_t within = place.Method == 0 ? length : idat;
            if (e.Length == 0 && e.Offset < within)
                e.Length = within - e.Offset;
            if (e.Length == 0)
                continue;
            // Extents were found inside the file (CheckItems); together they are bounded too.
            total += e.Length;
            if (e.Length > MaxPictureBytes || total > MaxPictureBytes) {
                problem = "a picture too large to read";
                return false;
            }
            const std::size_t at = bytes.size();
            bytes.resize(at + static_cast<std::size_t>(e.Length));
            bool read = false;
            if (place.Method == 0) {
                read = e.Offset <= length && e.Length <= length - e.Offset &&
                       source.ReadExact(e.Offset, bytes.data() + at, static_cast<std::size_t>(e.Length));
            } else if (boxes.Idat) {
                read = e.Offset <= idat && e.Length <= idat - e.Offset;
                if (read)
                    std::memcpy(bytes.data() + at, meta + boxes.Idat->Offset + boxes.Idat->Header + e.Offset,
                                static_cast<std::size_t>(e.Length));
            }
            if (!read) {
                problem = "a coded picture lies outside the file";
                return false;
            }
        }
        if (!NalUnitsSound(bytes.data(), bytes.size(), setup->second)) {
            problem = "a coded picture's data is not what its encoder wrote";
            return false;
        }
    }
    return true;
}

std::uint64_t ItemPixels(const std::uint8_t* meta, std::size_t size, const std::uint8_t* file, std::uint64_t length,
                         std::uint32_t id)
{
    MetaBoxes boxes;
    std::string problem;
    if (!ReadMeta(meta, size, boxes, problem) || !boxes.Iprp)
        return 0;
    // The size (ispe) of each item that has one, looked up by item.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sizes;
    ForEachAssociation(meta, *boxes.Iprp, [&](std::uint32_t item, std::size_t, const Box& ispe) {
        if (ispe.Type != Fourcc("ispe") || ispe.Size - ispe.Header < 12)
            return true;
        const std::uint8_t* p = meta + ispe.Offset + ispe.Header + 4;
        sizes.emplace_back(item, std::uint64_t{Be32(p)} * Be32(p + 4));
        return sizes.size() < MaxItems;
    });
    std::sort(sizes.begin(), sizes.end());
    auto pixelsOf = [&](std::uint32_t item) -> std::uint64_t {
        const auto at = std::upper_bound(sizes.begin(), sizes.end(), std::make_pair(item, ~std::uint64_t{0}));
        return at != sizes.begin() && (at - 1)->first == item ? (at - 1)->second : 0; // the largest stated
    };
    std::uint64_t pixels = pixelsOf(id);
    const std::uint32_t type = boxes.Iinf ? ItemType(meta, *boxes.Iinf, id) : 0;
    if (type != Fourcc("grid") && type != Fourcc("iovl"))
        return pixels;
    // A grid or an overlay is drawn on a canvas of the size its own data states (whatever its
    // ispe says), from every picture it references: each of those is decoded whole.
    std::uint8_t head[20] = {};
    const std::size_t got = ItemHead(meta, boxes, file, length, id, head, sizeof head);
    const bool wide = (head[1] & 1) != 0;
    const std::size_t at = type == Fourcc("grid") ? 4 : 10; // after an overlay's four fill values
    if (got >= at + (wide ? 8 : 4)) {
        const std::uint64_t w = wide ? Be32(head + at) : Be16(head + at);
        const std::uint64_t h = wide ? Be32(head + at + 4) : Be16(head + at + 2);
        pixels = std::max(pixels, w * h);
    }
    std::uint64_t drawn = 0;
    if (boxes.Iref)
        for (std::uint32_t tile : References(meta, *boxes.Iref, id, Fourcc("dimg")))
            drawn = SaturatingAdd(drawn, pixelsOf(tile));
    return std::max(pixels, drawn);
}

} // namespace isobmff
} // namespace vellimar
