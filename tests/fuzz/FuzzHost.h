// A whole scan over the fuzzer's bytes, and a save folder that is emptied after every input.
#pragma once

#include "tests/fixtures/CardRun.h"
#include "tests/fuzz/FuzzVolume.h"

#include <memory>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vellimar::fuzzing {

inline const std::filesystem::path& SaveFolder()
{
    static const std::filesystem::path folder = [] {
        // A memory-backed folder where there is one: every restored file is synced to its disk.
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
        std::string templ = (base / "vellimar-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            std::abort();
        return std::filesystem::path(templ);
    }();
    return folder;
}

// Every file written must lie directly in the save folder; then the folder is emptied.
inline void CheckAndEmptySaveFolder()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(SaveFolder(), ec)) {
        if (!e.is_regular_file() || e.path().parent_path() != SaveFolder())
            std::abort();
        std::filesystem::remove_all(e.path(), ec);
    }
}

enum class ScanKind { Quick, Deep };

// The volume's bytes as a failing card gives them: a request fails whole where it touches a sector
// that starts with four bytes 0xBD (the fuzzer places such sectors in folders, tables and photos),
// so that the reads around bad sectors are searched too.
class FailingMemory final : public RawDevice {
public:
    explicit FailingMemory(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override
    {
        const std::vector<std::uint8_t>& b = inner_.Bytes();
        for (std::uint64_t s = offset / 512 * 512; s < offset + count && s + 4 <= b.size(); s += 512)
            if (b[s] == 0xBD && b[s + 1] == 0xBD && b[s + 2] == 0xBD && b[s + 3] == 0xBD)
                return false;
        return inner_.ReadAt(offset, buffer, count);
    }
    std::string FileSystemName() override { return inner_.FileSystemName(); }
    std::uint64_t SizeBytes() override { return inner_.SizeBytes(); }

private:
    MemoryDevice inner_;
};

// A whole scan over a volume built from the fuzzer's bytes, writing into the temporary save folder:
// it must end, stay inside the save folder, keep its counters consistent and show thumbnails in
// the four slots only.
inline void RunWholeScan(const std::uint8_t* data, std::size_t size, ScanKind kind)
{
    std::vector<std::uint8_t> volume = VolumeFromPatches(data, size);
    std::shared_ptr<RawDevice> device;
    if (kind == ScanKind::Quick)
        device = std::make_shared<FailingMemory>(std::move(volume));
    else
        device = std::make_shared<MemoryDevice>(std::move(volume));
    testing::CardRun run(device, "fuzz", SaveFolder());
    if (!run.opened)
        return;
    const ScanResult result = run.Scan(kind == ScanKind::Deep);
    if (result == ScanResult::WriteFailed)
        std::abort(); // the save folder is always writable here
    if (run.state.FoundCount < static_cast<std::int64_t>(run.state.SkippedFiles.size()))
        std::abort();
    for (const std::vector<int>* slots : {&run.host.PreviewSlots, &run.host.FilmSlots})
        for (const int slot : *slots)
            if (slot < 1 || slot > 4)
                std::abort();
    CheckAndEmptySaveFolder();
}

} // namespace vellimar::fuzzing
