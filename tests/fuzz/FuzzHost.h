// A whole scan over the fuzzer's bytes, and a save folder that is emptied after every input.
#pragma once

#include "tests/fixtures/CardRun.h"
#include "tests/fuzz/FuzzVolume.h"

#include <memory>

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

// A whole scan over a volume built from the fuzzer's bytes, writing into the temporary save folder:
// it must end, stay inside the save folder, keep its counters consistent and show thumbnails in
// the four slots only.
inline void RunWholeScan(const std::uint8_t* data, std::size_t size, ScanKind kind)
{
    testing::CardRun run(std::make_shared<MemoryDevice>(VolumeFromPatches(data, size)), "fuzz", SaveFolder());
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
