#include "scan/ScanState.h"

#include <algorithm>

namespace vellimar {

void AddByteRange(std::vector<ByteRange>& ranges, std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return;
    auto at = std::lower_bound(ranges.begin(), ranges.end(), from,
                               [](const ByteRange& r, std::uint64_t v) { return r.To < v; });
    // `at` is the first range that ends at or after `from`: every range from there that starts at or
    // before `to` is merged into the new one.
    auto end = at;
    while (end != ranges.end() && end->From <= to) {
        from = std::min(from, end->From);
        to = std::max(to, end->To);
        ++end;
    }
    at = ranges.erase(at, end);
    ranges.insert(at, ByteRange{from, to});
}

std::string ByteRangesText(const std::vector<ByteRange>& ranges, std::size_t most)
{
    std::string text;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            text += ", ";
        if (i == most) {
            text += "...";
            break;
        }
        text += std::to_string(ranges[i].From) + "-" + std::to_string(ranges[i].To - 1);
    }
    return text;
}

} // namespace vellimar
