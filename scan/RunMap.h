// The map a run keeps of a card, so that the next run on the same card into the same save folder
// goes on where it ended (a failing card gives a little more at every insertion): which clusters
// the deep scan's search is done with, which sectors could not be read, which files were saved,
// by name and SHA-256. It lives in the per-user data folder (MapsFolder), one small text file per
// card and save folder, found by the card's serial, its geometry and the folder; it is written to
// a new file that takes the old one's place, so a pulled card or a crash never leaves half a map.
// A map that does not read back whole, or that names another card or folder, is not trusted.
#pragma once

#include "filesystems/Volume.h"

#include "scan/JudgeWorkers.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellimar {

// Disjoint numbers [First, Last] in order, joined where they touch: a card's clusters or sectors.
class SpanSet {
public:
    struct Span {
        std::int64_t First = 0;
        std::int64_t Last = 0;
    };
    void Add(std::int64_t first, std::int64_t last);
    bool Contains(std::int64_t n) const;
    // One past the span holding `n`; `n` itself when none holds it.
    std::int64_t EndOfSpanAt(std::int64_t n) const;
    // The first number of a span after `n` (`n` excluded); -1 when there is none.
    std::int64_t NextSpanAfter(std::int64_t n) const;
    std::int64_t Count() const; // numbers held
    const std::vector<Span>& Spans() const { return spans_; }
    bool Empty() const { return spans_.empty(); }
    void Clear() { spans_.clear(); }

private:
    std::vector<Span> spans_;
};

// What a map is found by: the card's volume (serial and geometry) and the save folder.
struct MapKey {
    std::uint32_t Serial = 0;
    std::uint8_t Type = 0;
    std::int64_t SectorSize = 0;
    std::int64_t SectorsPerCluster = 0;
    std::int64_t TotalSectors = 0;
    std::int64_t ClusterCount = 0;
    std::int64_t DataSector = 0; // cluster 2's first sector
    std::string Folder;          // the save folder, absolute, UTF-8
    bool operator==(const MapKey& o) const;
};
MapKey MapKeyOf(Volume& volume, const std::filesystem::path& saveFolder);

// A file a run saved: by the scan (q quick, d deep), the cluster it starts in, its entry's size
// (-1 in the deep scan), whether it was whole, and where it is in the save folder.
struct MappedFile {
    char Scan = 'q';
    std::int64_t Cluster = 0;
    std::int64_t Size = -1;
    bool Whole = true;
    std::string Sha256; // empty until the map is written
    std::string Name;   // the file's name in the save folder (UTF-8)
};

// The SHA-256 of the files a run saves, taken on a thread of its own as they are noted, so that
// writing the map does not read every file of the run back at its end.
class MapHasher {
public:
    // Starts taking the digest of `file` (its bytes are final); a later start for it replaces it.
    void Start(const std::filesystem::path& file);
    // The digest of `file` where Start was given it; nothing otherwise (or where it cannot be read).
    std::optional<std::string> Take(const std::filesystem::path& file);

private:
    JudgeWorkers thread_{1};
    std::map<std::filesystem::path, std::shared_future<std::optional<std::string>>> digests_;
};

enum class MapRead {
    None,    // no map of this card and folder: a fresh run
    Loaded,  // read whole, of this card and folder
    Broken,  // unreadable, cut short or changed: ignored
    Foreign, // of another card or folder: ignored
};

class RunMap {
public:
    SpanSet Searched;        // clusters the deep scan's search is done with
    SpanSet Failed;          // sectors that could not be read
    std::int64_t DeepNumber = 0; // the highest n of the deep scan's File_<n> names so far
    // The run that wrote it went to its end with every read good: the next one has nothing to go
    // on from (it searches anew, and only its files are known).
    bool Complete = false;
    std::vector<MappedFile> Files;
    // Takes the digests of the files noted saved from now on, in `folder` (the save folder); null: none.
    MapHasher* Hasher = nullptr;
    std::filesystem::path HashFolder;

    // The file saved from `cluster` by `scan` (of entry size `size` in the quick scan), or null.
    const MappedFile* SavedAt(char scan, std::int64_t cluster, std::int64_t size) const;
    // Notes a file saved (it replaces a note of the same scan, cluster and size).
    void NoteSaved(const MappedFile& file);
    // Whether `file` is in `folder` still as it was saved (its SHA-256); its path then.
    static bool InFolder(const MappedFile& file, const std::filesystem::path& folder, std::filesystem::path& path);

    // The map as text, with the clusters [2, lastCluster] not searched yet named too.
    std::string Text(const MapKey& key, std::int64_t lastCluster) const;
    // Reads `text` into this map (cleared first) when it is whole and of `key`.
    MapRead Parse(const std::string& text, const MapKey& key);
};

// The folder of the maps: $VELLIMAR_MAP_FOLDER where set (the tests), else "maps" in the per-user
// data folder (fileops::UserDataFolder). Empty when there is none.
std::filesystem::path MapsFolder();
// The map file of `key` in `folder`.
std::filesystem::path MapFile(const std::filesystem::path& folder, const MapKey& key);
// Reads the map `file` of `key` into `map`; None when there is no such file.
MapRead LoadMap(const std::filesystem::path& file, const MapKey& key, RunMap& map);
// Writes `map` to `file` (its folder made when missing) after naming each file saved by its
// SHA-256 (read from the save folder; one no longer there is left out). False with errno set.
bool SaveMap(const std::filesystem::path& file, const MapKey& key, RunMap& map, std::int64_t lastCluster);

} // namespace vellimar
