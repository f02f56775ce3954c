// A whole deep scan over a volume built from the fuzzer's bytes.
#include "tests/fuzz/FuzzHost.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vellimar::fuzzing::RunWholeScan(data, size, vellimar::fuzzing::ScanKind::Deep);
    return 0;
}
