// A whole quick scan over a volume built from the fuzzer's bytes, writing into a temporary save
// folder: it must end, stay inside the save folder, and keep its counters consistent.
#include "recovery/Engine.h"
#include "tests/fuzz/FuzzHost.h"
#include "tests/fuzz/FuzzVolume.h"

#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace vellimar;
    auto device = std::make_shared<MemoryDevice>(fuzzing::VolumeFromPatches(data, size));
    Volume volume(device);
    const std::uint8_t type = volume.DetectFileSystem("fuzz");
    if (type != 16 && type != 32)
        return 0;
    volume.Geometry.FileSystemType = type;
    if (!volume.ReadVolumeGeometry() || !volume.LoadFatImage())
        return 0;
    ScanState state;
    state.OutputFolder = fuzzing::SaveFolder();
    state.ScanActive = true;
    fuzzing::QuietHost host;
    RecoveryEngine engine(volume, state, host);
    const ScanResult result = engine.QuickScan();
    if (result == ScanResult::WriteFailed)
        std::abort(); // the save folder is always writable here
    if (state.FoundCount < static_cast<std::int64_t>(state.SkippedFiles.size()))
        std::abort();
    fuzzing::CheckAndEmptySaveFolder();
    return 0;
}
