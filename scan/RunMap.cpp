/*
 * Keeps on disk what a run learned of a card, as lines of text closed by a digest, so that a later
 * run on the same card and save folder can go on from it. LoadMap reads the file and hands it to
 * RunMap::Parse, which takes it when the digest, the card line and the folder line all match;
 * SaveMap completes the saved files' digests and writes RunMap::Text back. Searched clusters and
 * failed sectors are held as SpanSets. MapHasher computes digests in the background, from
 * NoteSaved until SaveMap collects them. Loading resets the whole RunMap, so Hasher and HashFolder
 * have to be set after it.
 */
#include "scan/RunMap.h"

#include "filesystems/VolumeSerial.h"
#include "output/FileOps.h"
#include "output/NewFile.h"
#include "output/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vellimar {

namespace {

// Parse compares the first line with this exactly, so changing it makes the maps already on disk
// read as Broken.
constexpr const char* Magic = "vellimar map 1";
// What a map may hold: far more than any card gives, and little enough to read at once.
constexpr std::uint64_t MaxMapBytes = std::uint64_t{64} << 20;
constexpr std::size_t MaxSpans = std::size_t{1} << 22;
constexpr std::size_t MaxFiles = std::size_t{1} << 20;
constexpr std::int64_t MaxNumber = std::int64_t{1} << 48;
constexpr std::size_t SpansPerLine = 16;

// Takes a whole decimal word from `least` to MaxNumber; `n` is left as it was when the word is
// refused.
bool ParseNumber(const std::string& word, std::int64_t& n, std::int64_t least = 0)
{
    // MaxNumber (2^48) has 15 digits, so 16 characters leave room for a sign and keep strtoll far
    // from overflowing.
    if (word.empty() || word.size() > 16)
        return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < least || value > MaxNumber)
        return false;
    n = value;
    return true;
}

// "12-40" or "12".
bool ParseSpan(const std::string& word, std::int64_t& first, std::int64_t& last)
{
    // A leading dash leaves an empty first number, so "-5" is refused, as is a reversed span such
    // as "40-12".
    const std::size_t dash = word.find('-');
    if (dash == std::string::npos)
        return ParseNumber(word, first) && (last = first, true);
    return ParseNumber(word.substr(0, dash), first) && ParseNumber(word.substr(dash + 1), last) && first <= last;
}

// Splits the spans over lines that each repeat the word `what`: 40 spans give lines of 16, 16 and
// 8. An empty list writes no line, and Parse adds up all lines of the same word.
void PutSpans(std::string& out, const char* what, const std::vector<SpanSet::Span>& spans)
{
    for (std::size_t i = 0; i < spans.size(); i += SpansPerLine) {
        out += what;
        for (std::size_t k = i; k < std::min(spans.size(), i + SpansPerLine); ++k) {
            out += ' ' + std::to_string(spans[k].First);
            if (spans[k].Last != spans[k].First)
                out += '-' + std::to_string(spans[k].Last);
        }
        out += '\n';
    }
}

// A name the map may name: one file in the save folder, nothing above or beside it.
bool PlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 1024)
        return false;
    // A line break in a name would end its "file" line early, so control characters are refused.
    // The cast keeps the bytes of UTF-8 letters, negative where char is signed, from counting as
    // below 0x20.
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

// Lower-case digits only. An empty string fails too, which is how SaveMap and Text recognise a
// file whose digest is not known yet.
bool IsDigest(const std::string& hex)
{
    return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Parse compares this line as text, so a change in its format makes existing maps Foreign and also
// changes the names MapFile gives. The save folder is not part of it; Text and MapFile add it
// themselves.
std::string KeyLine(const MapKey& key)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", key.Serial);
    return std::string("card ") + serial + ' ' + std::to_string(key.Type) + ' ' + std::to_string(key.SectorSize) +
           ' ' + std::to_string(key.SectorsPerCluster) + ' ' + std::to_string(key.TotalSectors) + ' ' +
           std::to_string(key.ClusterCount) + ' ' + std::to_string(key.DataSector);
}

} // namespace

// Keeps the spans sorted, disjoint and with a gap between neighbours, which the searches below
// rely on. With 2-5 and 10-12 held, adding 6-9 touches both and leaves the single span 2-12. A
// reversed range adds nothing, and Text counts on that.
void SpanSet::Add(std::int64_t first, std::int64_t last)
{
    if (last < first)
        return;
    // The spans that touch [first, last] are merged into it.
    auto from = std::lower_bound(spans_.begin(), spans_.end(), first,
                                 [](const Span& s, std::int64_t n) { return s.Last + 1 < n; });
    auto to = from;
    while (to != spans_.end() && to->First <= last + 1) {
        first = std::min(first, to->First);
        last = std::max(last, to->Last);
        ++to;
    }
    from = spans_.erase(from, to);
    spans_.insert(from, Span{first, last});
}

// The end of a span that holds n is at least n + 1, so getting n back means that no span holds it.
bool SpanSet::Contains(std::int64_t n) const { return EndOfSpanAt(n) != n; }

// One past the span that holds n, or n itself when none does: with 10-12 held, 11 gives 13 and 13
// gives 13. Only the last span starting at or before n can hold it.
std::int64_t SpanSet::EndOfSpanAt(std::int64_t n) const
{
    auto it = std::upper_bound(spans_.begin(), spans_.end(), n, [](std::int64_t v, const Span& s) { return v < s.First; });
    if (it == spans_.begin())
        return n;
    --it;
    return n <= it->Last ? it->Last + 1 : n;
}

// The start of the first span that begins strictly after n, or -1; a span that holds n or begins
// at it is passed over.
std::int64_t SpanSet::NextSpanAfter(std::int64_t n) const
{
    auto it = std::upper_bound(spans_.begin(), spans_.end(), n, [](std::int64_t v, const Span& s) { return v < s.First; });
    return it == spans_.end() ? -1 : it->First;
}

// No number is counted twice, since Add keeps the spans disjoint.
std::int64_t SpanSet::Count() const
{
    std::int64_t n = 0;
    for (const Span& s : spans_)
        n += s.Last - s.First + 1;
    return n;
}

bool MapKey::operator==(const MapKey& o) const
{
    return Serial == o.Serial && Type == o.Type && SectorSize == o.SectorSize &&
           SectorsPerCluster == o.SectorsPerCluster && TotalSectors == o.TotalSectors &&
           ClusterCount == o.ClusterCount && DataSector == o.DataSector && Folder == o.Folder;
}

MapKey MapKeyOf(Volume& volume, const std::filesystem::path& saveFolder)
{
    MapKey key;
    const VolumeGeometry& g = volume.Geometry;
    key.Serial = VolumeSerial(volume);
    key.Type = g.FileSystemType;
    key.SectorSize = g.SectorSize;
    key.SectorsPerCluster = g.SectorsPerCluster;
    key.TotalSectors = g.TotalSectors;
    key.ClusterCount = g.ClusterCount;
    key.DataSector = volume.ClusterToSector(2);
    std::error_code ec;
    // Different spellings of one folder should give one key, and the folder need not exist yet. If
    // the path cannot be resolved, it is used as it was given.
    std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(saveFolder, ec), ec);
    if (ec)
        folder = saveFolder;
    key.Folder = folder.lexically_normal().u8string();
    // "/a/b/" and "/a/b" become the same key; the size check leaves a lone "/" standing.
    while (key.Folder.size() > 1 && (key.Folder.back() == '/' || key.Folder.back() == '\\'))
        key.Folder.pop_back();
    return key;
}

// A 'q' entry is told by its cluster and size, any other by its cluster alone. The pointer leads
// into Files, so it must not be kept across NoteSaved or SaveMap, which may move the entries.
const MappedFile* RunMap::SavedAt(char scan, std::int64_t cluster, std::int64_t size) const
{
    for (const MappedFile& f : Files) {
        if (f.Scan == scan && f.Cluster == cluster && (scan != 'q' || f.Size == size))
            return &f;
    }
    return nullptr;
}

void MapHasher::Start(const std::filesystem::path& file)
{
    // The job holds its own copy of the path because it may run after the caller's is gone.
    // Starting the same path again replaces the earlier digest.
    digests_[file] = thread_.Submit<std::optional<std::string>>([file] { return FileSha256(file); }).share();
}

// Waits for the digest if it is still being computed, and gives it out once. Nothing comes back
// both for a path not started and for a file that could not be hashed; SaveMap then hashes the
// file itself.
std::optional<std::string> MapHasher::Take(const std::filesystem::path& file)
{
    const auto it = digests_.find(file);
    if (it == digests_.end())
        return std::nullopt;
    std::optional<std::string> digest = it->second.get();
    digests_.erase(it);
    return digest;
}

void RunMap::NoteSaved(const MappedFile& file)
{
    if (!PlainName(file.Name))
        return;
    // Started now so that SaveMap need not read every saved file at the end of the run. The path
    // is built as SaveMap builds it, so HashFolder must be the key's folder for Take to find it.
    if (Hasher && !HashFolder.empty() && file.Sha256.empty())
        Hasher->Start(HashFolder / std::filesystem::u8path(file.Name));
    // The same match as in SavedAt: a file saved again from the same place takes over the old
    // entry.
    for (MappedFile& f : Files) {
        if (f.Scan == file.Scan && f.Cluster == file.Cluster && (file.Scan != 'q' || f.Size == file.Size)) {
            f = file;
            return;
        }
    }
    // Parse refuses a map of more than MaxFiles files, so further ones are left out rather than
    // losing the whole map.
    if (Files.size() < MaxFiles)
        Files.push_back(file);
}

// Hashes the whole file on each call, so it costs a full read. An entry without a digest yet
// answers false, and `path` may be set even then the answer is false.
bool RunMap::InFolder(const MappedFile& file, const std::filesystem::path& folder, std::filesystem::path& path)
{
    if (!PlainName(file.Name) || !IsDigest(file.Sha256))
        return false;
    path = folder / std::filesystem::u8path(file.Name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    const std::optional<std::string> sha = FileSha256(path);
    return sha && *sha == file.Sha256;
}

std::string RunMap::Text(const MapKey& key, std::int64_t lastCluster) const
{
    std::string out = std::string(Magic) + '\n' + KeyLine(key) + '\n' + "folder " + key.Folder + '\n';
    PutSpans(out, "searched", Searched.Spans());
    PutSpans(out, "failed", Failed.Spans());
    // Not searched yet: what is left of [2, lastCluster], for a reader of the map.
    SpanSet left;
    // With 2-9 and 20-29 searched and lastCluster 40, this leaves 10-19 and 30-40. The first step
    // asks for 2-1, which Add ignores, as it does what would lie past lastCluster.
    std::int64_t from = 2;
    for (const SpanSet::Span& s : Searched.Spans()) {
        left.Add(from, std::min(s.First - 1, lastCluster));
        from = std::max(from, s.Last + 1);
    }
    left.Add(from, lastCluster);
    PutSpans(out, "left", left.Spans());
    out += "deep-number " + std::to_string(DeepNumber) + '\n';
    out += std::string("ended ") + (Complete ? "complete" : "early") + '\n';
    for (const MappedFile& f : Files) {
        // One such line would make Parse refuse the whole map, so the entry is left out instead.
        if (!IsDigest(f.Sha256) || !PlainName(f.Name))
            continue;
        out += std::string("file ") + f.Scan + ' ' + std::to_string(f.Cluster) + ' ' + std::to_string(f.Size) + ' ' +
               (f.Whole ? "whole" : "partial") + ' ' + f.Sha256 + ' ' + f.Name + '\n';
    }
    // The digest covers everything before this line, the last line break included, just as Parse
    // computes it.
    out += "end " + Sha256Hex(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()) + '\n';
    return out;
}

MapRead RunMap::Parse(const std::string& text, const MapKey& key)
{
    *this = RunMap{};
    // The last line seals what comes before it: a map cut short or changed reads as broken.
    const std::size_t endAt = text.rfind("end ");
    // A file name may contain "end " too, but the last one found is the seal's, as its digest has
    // no space. The line break is checked before the lengths are used, so that subtracting 5
    // cannot wrap below zero.
    if (endAt == std::string::npos || (endAt > 0 && text[endAt - 1] != '\n') || text.back() != '\n' ||
        text.compare(endAt + 4, text.size() - endAt - 5,
                     Sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), endAt)) != 0 ||
        text.size() - endAt - 5 != 64)
        return MapRead::Broken;
    std::istringstream lines(text.substr(0, endAt));
    std::string line;
    if (!std::getline(lines, line) || line != Magic)
        return MapRead::Broken;
    // The seal was good, so a difference here means a map of another card or folder: Foreign, not
    // Broken.
    if (!std::getline(lines, line) || line != KeyLine(key))
        return MapRead::Foreign;
    if (!std::getline(lines, line) || line != "folder " + key.Folder)
        return MapRead::Foreign;
    std::size_t spans = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "searched" || what == "failed" || what == "left") {
            std::string word;
            while (words >> word) {
                std::int64_t first = 0;
                std::int64_t last = 0;
                // The count runs over the searched, failed and left lines together. The left spans
                // are checked but not kept, since Text works them out anew.
                if (!ParseSpan(word, first, last) || ++spans > MaxSpans)
                    return MapRead::Broken;
                if (what == "searched")
                    Searched.Add(first, last);
                else if (what == "failed")
                    Failed.Add(first, last);
            }
        } else if (what == "deep-number") {
            std::string word;
            if (!(words >> word) || !ParseNumber(word, DeepNumber))
                return MapRead::Broken;
        } else if (what == "ended") {
            std::string how;
            if (!(words >> how) || (how != "complete" && how != "early"))
                return MapRead::Broken;
            Complete = how == "complete";
        } else if (what == "file") {
            MappedFile f;
            std::string scan, cluster, size, whole;
            // The size alone may be -1; the other numbers start at 0.
            if (!(words >> scan >> cluster >> size >> whole >> f.Sha256) || (scan != "q" && scan != "d") ||
                !ParseNumber(cluster, f.Cluster) || !ParseNumber(size, f.Size, -1) ||
                (whole != "whole" && whole != "partial") || !IsDigest(f.Sha256) || Files.size() >= MaxFiles)
                return MapRead::Broken;
            f.Scan = scan[0];
            f.Whole = whole == "whole";
            words.get(); // the space before the name, which runs to the line's end
            std::getline(words, f.Name);
            if (!PlainName(f.Name))
                return MapRead::Broken;
            Files.push_back(std::move(f));
        } else {
            // An unknown word refuses the whole map, so a new kind of line cannot be read by a
            // program without it.
            return MapRead::Broken;
        }
    }
    return MapRead::Loaded;
}

std::filesystem::path MapsFolder()
{
    // A variable set to nothing counts as not set.
    if (const char* set = std::getenv("VELLIMAR_MAP_FOLDER"); set && *set)
        return std::filesystem::u8path(set);
    const std::filesystem::path data = fileops::UserDataFolder();
    // An empty path stays empty instead of becoming a relative "maps"; RecoveryRun keeps no map
    // for an empty folder.
    return data.empty() ? data : data / "maps";
}

std::filesystem::path MapFile(const std::filesystem::path& folder, const MapKey& key)
{
    // The folder is hashed along with the card line, so one card saved to two folders has two
    // maps.
    const std::string line = KeyLine(key) + '\n' + key.Folder;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", key.Serial);
    return folder / ("card-" + std::string(serial) + "-" +
                     Sha256Hex(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()).substr(0, 16) + ".map");
}

MapRead LoadMap(const std::filesystem::path& file, const MapKey& key, RunMap& map)
{
    map = RunMap{};
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return MapRead::None;
    // The size is checked before memory is taken for the text.
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size == 0 || size > MaxMapBytes)
        return MapRead::Broken;
    // Binary, so that the bytes are those the seal was computed over and their number matches the
    // file's size.
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        return MapRead::Broken;
    const MapRead read = map.Parse(text, key);
    // Parse may stop halfway with part of the lines taken in; the caller gets an empty map then.
    if (read != MapRead::Loaded)
        map = RunMap{};
    return read;
}

bool SaveMap(const std::filesystem::path& file, const MapKey& key, RunMap& map, std::int64_t lastCluster)
{
    const std::filesystem::path folder = std::filesystem::u8path(key.Folder);
    std::vector<MappedFile> kept;
    for (MappedFile& f : map.Files) {
        if (!IsDigest(f.Sha256)) {
            const std::filesystem::path path = folder / std::filesystem::u8path(f.Name);
            std::optional<std::string> sha = map.Hasher ? map.Hasher->Take(path) : std::nullopt;
            if (!sha)
                sha = FileSha256(path);
            // A file that can no longer be read, for instance one moved away, drops out of the
            // map.
            if (!sha)
                continue;
            // Kept in the entry, so a second SaveMap in the same run does not hash the file again.
            f.Sha256 = *sha;
        }
        kept.push_back(f);
    }
    map.Files = std::move(kept);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        // WriteMap takes the reason for a failure from errno, which create_directories does not
        // promise to set.
        errno = ec.value();
        return false;
    }
    const std::string text = map.Text(key, lastCluster);
    return ReplaceFileContents(file, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

} // namespace vellimar
