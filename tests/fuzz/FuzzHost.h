// A silent scan host for fuzzing, and a save folder that is emptied after every input.
#pragma once

#include "recovery/ScanHost.h"
#include "recovery/ScanState.h"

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
        std::string templ = (std::filesystem::temp_directory_path() / "vellimar-fuzz-XXXXXX").string();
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

} // namespace vellimar::fuzzing
