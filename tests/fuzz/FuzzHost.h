// A silent scan host for fuzzing, and a save folder that is emptied after every input.
#pragma once

#include "filesystems/OpenVolume.h"
#include "scan/Engine.h"
#include "scan/ScanHost.h"
#include "scan/ScanState.h"
#include "tests/fuzz/FuzzVolume.h"

#include <memory>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace vellimar::fuzzing {

class QuietHost : public ScanHost {
public:
    void PumpEvents() override { ++Pumps; }
    void SetPositionCaption(PositionCaption) override {}
    void SetPosition(std::int64_t) override {}
    void SetTotal(std::int64_t) override {}
    void SetFoundCount(std::int64_t) override {}
    void StepProgress() override {}
    void ShowPreview(int slot, const Bitmap&) override
    {
        if (slot < 1 || slot > 4)
            std::abort();
    }
    long Pumps = 0;
};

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
// it must end, stay inside the save folder, and keep its counters consistent.
inline void RunWholeScan(const std::uint8_t* data, std::size_t size, ScanKind kind)
{
    auto device = std::make_shared<MemoryDevice>(VolumeFromPatches(data, size));
    Volume volume(device);
    if (!OpenVolume(volume, "fuzz").Opened())
        return;
    ScanState state;
    state.OutputFolder = SaveFolder();
    state.ScanActive = true;
    QuietHost host;
    RecoveryEngine engine(volume, state, host);
    const ScanResult result = kind == ScanKind::Quick ? engine.QuickScan() : engine.DeepScan();
    if (result == ScanResult::WriteFailed)
        std::abort(); // the save folder is always writable here
    if (state.FoundCount < static_cast<std::int64_t>(state.SkippedFiles.size()))
        std::abort();
    CheckAndEmptySaveFolder();
}

} // namespace vellimar::fuzzing
