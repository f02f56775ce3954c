// The cards the Windows tests read: made on the build machine by vellimar_make_wine_cards and linked
// by scripts/test-windows.sh as the raw devices of removable drives E: and F: of the Wine prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace vellimar::wine {

struct WineCard {
    const char* Name;  // "fat32": the image fat32.img, the deleted photos in fat32/
    const char* Drive; // the drive the image is linked as
    int FatType;
};

inline const WineCard Fat32Card{"fat32", "E:", 32};
inline const WineCard Fat16Card{"fat16", "F:", 16};

inline std::filesystem::path CardsFolder() { return std::filesystem::u8path(VELLIMAR_WINE_CARDS); }
inline std::filesystem::path ImageOf(const WineCard& card) { return CardsFolder() / (std::string(card.Name) + ".img"); }

inline std::vector<std::uint8_t> ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of a folder by name, with its bytes.
inline std::map<std::string, std::vector<std::uint8_t>> FilesIn(const std::filesystem::path& folder)
{
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().filename().u8string()] = ReadAll(entry.path());
    return files;
}

// The deleted photos of a card, as they were put on it.
inline std::map<std::string, std::vector<std::uint8_t>> DeletedPhotosOf(const WineCard& card)
{
    return FilesIn(CardsFolder() / card.Name);
}

// The files of a restore keyed for comparison with the photos put on the card. A deleted short
// (8.3) entry has lost its first letter on the card, so the restore names it with a stand-in: such
// names are compared from their second letter on. Long names survive whole and are kept whole.
inline std::map<std::string, std::vector<std::uint8_t>>
ShortNamesFromSecondLetter(const std::map<std::string, std::vector<std::uint8_t>>& files)
{
    std::map<std::string, std::vector<std::uint8_t>> keyed;
    for (const auto& [name, bytes] : files) {
        std::size_t first = 1; // the first UTF-8 character, whatever its length
        while (first < name.size() && (static_cast<unsigned char>(name[first]) & 0xC0) == 0x80)
            ++first;
        const std::string rest = name.substr(first);
        bool shortName = rest.size() <= 11;
        for (const char c : rest)
            shortName = shortName && !(c == ' ' || (c >= 'a' && c <= 'z'));
        keyed[shortName ? rest : name] = bytes;
    }
    return keyed;
}

// A folder under the Windows temporary folder, removed with its contents on destruction.
class TempFolder {
public:
    explicit TempFolder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("vellimar-" + name))
    {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace vellimar::wine
