// A part of a medium read as a medium of its own: a partition of a whole card, or a volume found at
// some offset of it. Byte 0 of the slice is byte `start` of the medium; a start before the medium's
// first byte (a volume whose first sectors are lost with the card's) reads as zeros there. The
// slice may lay the bytes of a boot sector over its first bytes: a volume whose own boot sector is
// damaged is read through a copy of it (its backup, or one made from what survives). Nothing is
// ever written to the medium.
#pragma once

#include "volume/Device.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vellimar {

class SliceDevice final : public RawDevice {
public:
    // `length` 0: to the medium's end. The medium must outlive the slice.
    SliceDevice(RawDevice& medium, std::int64_t start, std::uint64_t length, std::vector<std::uint8_t> overlay = {});

    bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) override;
    // Empty: the system's probe looked at the whole medium, not at this part of it.
    std::string FileSystemName() override { return {}; }
    // What of the slice lies on the medium (0 when the medium's size is unknown and no length given).
    std::uint64_t SizeBytes() override;
    std::uint32_t LogicalSectorSize() override { return medium_.LogicalSectorSize(); }
    void Prefetch(std::uint64_t offset, std::size_t count) override;
    void Release(std::uint64_t offset, std::uint64_t count) override;
    CardGoneCause GoneCause() override { return medium_.GoneCause(); }

    std::int64_t Start() const { return start_; }

private:
    // The part of [offset, offset + count) of the slice that lies on the medium, in medium bytes.
    bool OnMedium(std::uint64_t offset, std::uint64_t count, std::uint64_t& from, std::uint64_t& bytes,
                  std::uint64_t& skipped) const;

    RawDevice& medium_;
    std::int64_t start_;
    std::uint64_t length_;
    std::vector<std::uint8_t> overlay_;
};

} // namespace vellimar
