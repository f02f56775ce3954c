// Directory entries and long names: any run of 32-byte entries decodes to valid UTF-8 names.
#include "recovery/DirEntry.h"

#include <cstdlib>
#include <string>

namespace {

bool ValidUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
        // continuation byte such as 0x80 matches no case and gives 0, which fails the name.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    // Units gathered from long-name entries carry over from one entry to the next until an entry
    // of another kind uses them.
    LongNameUnits units;
    for (std::size_t at = 0; at + DirEntrySize <= size; at += DirEntrySize) {
        const std::uint8_t* entry = data + at;
        if (entry[DIR_Attr] == AttrLongName) {
            GatherLongNameEntry(entry, units);
            continue;
        }
        const std::string name = TrimName(units.empty() ? DecodeShortName(entry) : DecodeLongName(units));
        if (!ValidUtf8(name) || AttributeBits(entry[DIR_Attr]).size() != 8)
            std::abort();
        // Without this, the next short entry would be decoded with the previous one's long name.
        units.clear();
    }
    return 0;
}
