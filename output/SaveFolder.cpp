#include "output/SaveFolder.h"

#include "output/FileOps.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#ifndef _WIN32
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace vellimar {

namespace {

// Longest name written, in bytes: below the usual 255-byte limit with room for " (n)".
constexpr std::size_t MaxNameBytes = 240;

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Splits at the last dot that is not the first character: "IMG.JPG" -> "IMG" + ".JPG".
void SplitExtension(const std::string& name, std::string& stem, std::string& ext)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

std::string CutToBytes(const std::string& s, std::size_t bytes)
{
    if (s.size() <= bytes)
        return s;
    std::size_t n = bytes;
    while (n > 0 && IsContinuationByte(s[n]))
        --n;
    return s.substr(0, n);
}

// Characters Windows refuses in a name. ':' would also name a drive ("C:x" leaves the folder) or an
// alternate stream of another file; the others are refused by the system.
bool ForbiddenOnWindows(char c)
{
#ifdef _WIN32
    return std::strchr(":*?\"<>|", c) != nullptr && c != '\0';
#else
    (void)c;
    return false;
#endif
}

#ifdef _WIN32
// Windows drops trailing dots and spaces from a name, and the device names (CON, NUL, COM1, ...)
// name devices in every folder, with any extension: such a name is made an ordinary one.
void MakeWindowsName(std::string& name)
{
    for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it)
        *it = '_';
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = false;
    for (const char* d : devices)
        device = device || base == d;
    if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
        base[3] <= '9')
        device = true;
    if (device)
        name.insert(0, "_");
}
#endif

bool Taken(const std::filesystem::path& p)
{
    std::error_code ec;
    // symlink_status: a dangling link counts as taken too.
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

} // namespace

std::string SafeFileName(const std::string& decodedName)
{
    std::string name;
    name.reserve(decodedName.size());
    for (char c : decodedName) {
        const auto b = static_cast<unsigned char>(c);
        name.push_back(c == '/' || c == '\\' || b < 0x20 || b == 0x7F || ForbiddenOnWindows(c) ? '_' : c);
    }
#ifdef _WIN32
    MakeWindowsName(name);
#endif
    if (name.find_first_not_of('.') == std::string::npos)
        return "_"; // "", ".", ".." and the like would name the folder itself or its parent
    if (name.size() > MaxNameBytes) {
        std::string stem;
        std::string ext;
        SplitExtension(name, stem, ext);
        if (ext.size() > MaxNameBytes / 2)
            ext = CutToBytes(ext, MaxNameBytes / 2);
        name = CutToBytes(stem, MaxNameBytes - ext.size()) + ext;
    }
    return name;
}

std::filesystem::path FreePathInFolder(const std::filesystem::path& folder, const std::string& fileName,
                                       std::vector<RenamedFile>* renames)
{
    // Names are UTF-8: u8path keeps them whole where the system's paths are not (Windows).
    std::filesystem::path candidate = folder / std::filesystem::u8path(fileName);
    if (!Taken(candidate))
        return candidate;
    std::string stem;
    std::string ext;
    SplitExtension(fileName, stem, ext);
    for (unsigned long n = 2;; ++n) {
        candidate = folder / std::filesystem::u8path(stem + " (" + std::to_string(n) + ")" + ext);
        if (!Taken(candidate)) {
            if (renames)
                renames->push_back({fileName, candidate, RenameReason::NameTaken});
            return candidate;
        }
    }
}

std::string PortableFileName(const std::string& name, std::size_t maxBytes)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(b < 0x20 || b == 0x7F || std::strchr("?*:\"<>|\\/", c) != nullptr ? '_' : c);
    }
    // Windows file systems drop a trailing dot or space; keep the name as written instead.
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.back() = '_';
    if (out.empty())
        out = "_";
    if (maxBytes < 8)
        maxBytes = 8;
    if (out.size() > maxBytes) {
        std::string stem;
        std::string ext;
        SplitExtension(out, stem, ext);
        if (ext.size() > maxBytes / 2)
            ext = CutToBytes(ext, maxBytes / 2);
        out = CutToBytes(stem, maxBytes - ext.size()) + ext;
    }
    return out;
}

std::size_t NameLimit(const std::filesystem::path& folder)
{
#ifdef _WIN32
    (void)folder;
    const std::size_t bytes = 255; // NTFS, exFAT and vfat: 255 characters
#else
    errno = 0;
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::size_t bytes = limit > 0 ? static_cast<std::size_t>(limit) : 255;
#endif
    return bytes > 16 ? bytes - 6 : 10; // room for " (nnn)"
}

int CreateNewFile(const std::filesystem::path& folder, const std::string& fileName, std::filesystem::path& path,
                  std::vector<RenamedFile>& renames)
{
    std::string name = fileName;
    bool replaced = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::vector<RenamedFile> numbered;
        path = FreePathInFolder(folder, name, &numbered);
        const int fd = fileops::CreateNew(path);
        if (fd >= 0) {
            if (replaced)
                renames.push_back({fileName, path, RenameReason::NameRefused});
            else if (!numbered.empty())
                renames.push_back(numbered.back());
            return fd;
        }
        const int err = errno;
        if (err == EEXIST)
            continue; // taken between the look and the open: the next number
        std::error_code ec;
        const bool refused = err == EINVAL || err == ENAMETOOLONG || err == EILSEQ ||
                             (err == ENOENT && std::filesystem::is_directory(folder, ec));
        const std::string portable = PortableFileName(name, NameLimit(folder));
        if (!refused || replaced || portable == name) {
            errno = err;
            return -1;
        }
        name = portable;
        replaced = true;
    }
    errno = EEXIST;
    return -1;
}

#ifndef _WIN32

namespace {

// The canonical /sys path of a block device number ("" when there is none).
std::string SysPathOf(const std::string& sysRoot, dev_t dev)
{
    std::error_code ec;
    const std::filesystem::path link =
        std::filesystem::path(sysRoot) / "dev" / "block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
    const std::filesystem::path real = std::filesystem::canonical(link, ec);
    return ec ? std::string() : real.string();
}

// Undoes the octal escapes of a mountinfo field ("\040" for a space).
std::string Unescaped(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string digits = s.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The devices a file system of device number `dev` lives on: `dev` itself, and the block device the
// mount table names as its source (a FUSE mount's own number says nothing of its disk).
std::set<dev_t> FileSystemDevices(dev_t dev, const std::string& mountInfo)
{
    std::set<dev_t> devices{dev};
    std::ifstream in(mountInfo);
    std::string line;
    const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(in, line)) {
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
        std::istringstream fields(line);
        std::string mountId, parentId, majorMinor;
        fields >> mountId >> parentId >> majorMinor;
        if (majorMinor != id)
            continue;
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source;
        rest >> type >> source;
        struct stat st {};
        if (!source.empty() && source[0] == '/' && ::stat(Unescaped(source).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            devices.insert(st.st_rdev);
    }
    return devices;
}

// Loop devices whose backing file is the file `image` (same device and inode).
std::set<dev_t> LoopDevicesOf(const struct stat& image, const std::string& sysRoot)
{
    std::set<dev_t> devices;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(sysRoot) / "block", ec)) {
        std::ifstream backing(entry.path() / "loop" / "backing_file");
        std::string file;
        if (!std::getline(backing, file) || file.empty())
            continue;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || st.st_dev != image.st_dev || st.st_ino != image.st_ino)
            continue;
        std::ifstream devFile(entry.path() / "dev");
        unsigned maj = 0, min = 0;
        char colon = 0;
        if (devFile >> maj >> colon >> min && colon == ':')
            devices.insert(makedev(maj, min));
    }
    return devices;
}

} // namespace

bool SaveFolderIsOnDrive(const std::filesystem::path& folder, const std::string& drivePath, const std::string& sysRoot,
                         const std::string& mountInfo)
{
    struct stat drive {};
    if (::stat(drivePath.c_str(), &drive) != 0)
        return false;
    std::set<dev_t> cards;
    if (S_ISBLK(drive.st_mode))
        cards.insert(drive.st_rdev);
    else if (S_ISREG(drive.st_mode))
        cards = LoopDevicesOf(drive, sysRoot);
    if (cards.empty())
        return false; // an image file mounted nowhere

    // The folder may not exist yet: the check is for the folder that would hold it. Links are
    // followed as the kernel follows them ("link/.." is the folder above the link's target, not the
    // folder that holds the link), so the part of the path that exists is resolved, not normalised.
    std::error_code ec;
    std::filesystem::path probe = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
    if (ec)
        probe = std::filesystem::absolute(folder);
    struct stat place {};
    while (::stat(probe.c_str(), &place) != 0) {
        if (!probe.has_relative_path())
            return false;
        probe = probe.parent_path();
    }

    for (const dev_t dev : FileSystemDevices(place.st_dev, mountInfo)) {
        for (const dev_t card : cards) {
            if (dev == card)
                return true;
            // The card is a whole disk and the folder sits on one of its partitions.
            const std::string disk = SysPathOf(sysRoot, card);
            const std::string part = SysPathOf(sysRoot, dev);
            if (!disk.empty() && !part.empty() && part.rfind(disk + "/", 0) == 0)
                return true;
        }
    }
    return false;
}

#else

bool SaveFolderIsOnDrive(const std::filesystem::path& folder, const std::string& drivePath, const std::string&,
                         const std::string&)
{
    // A drive is "E:" or "\\.\E:"; a card image file is never the drive of a folder.
    std::string letter = drivePath;
    if (letter.rfind("\\\\.\\", 0) == 0)
        letter = letter.substr(4);
    if (letter.size() != 2 || letter[1] != ':')
        return false;
    std::error_code ec;
    const std::string root = std::filesystem::absolute(folder, ec).root_name().string();
    return !ec && root.size() == 2 &&
           std::toupper(static_cast<unsigned char>(root[0])) == std::toupper(static_cast<unsigned char>(letter[0]));
}

#endif

} // namespace vellimar
