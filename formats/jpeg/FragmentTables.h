// The fragment join's view of a photo's header: its frame, its components' sampling, its Huffman
// tables and the DC step of its quantisation tables, read from the marker segments before the scan.
// Only what the entropy walk needs; the walk reads baseline and extended sequential Huffman photos
// of one interleaved scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellimar::fragments {

struct Huffman {
    bool Present = false;
    int Count = 0; // values in the table
    // Codes of up to LookBits bits resolved by one table look-up; longer ones by the code lengths.
    static constexpr int LookBits = 9;
    std::array<std::uint8_t, 1 << LookBits> LookLength{}; // 0: longer code (or none)
    std::array<std::uint8_t, 1 << LookBits> LookValue{};
    std::array<std::int32_t, 18> MaxCode{};  // largest code of each length, -1 when none
    std::array<std::int32_t, 17> ValOffset{};
    std::array<std::uint8_t, 256> Values{};
};

struct Component {
    int Id = 0, H = 1, V = 1, Tq = 0, Td = 0, Ta = 0;
};

struct Frame {
    int Width = 0, Height = 0;
    int Count = 0;                     // components in the frame (and in its one scan)
    std::array<Component, 4> Comps{};
    int McusPerRow = 0, McuRows = 0;
    std::int64_t McuCount = 0;
    int BlocksPerMcu = 0;
    std::array<std::uint8_t, 10> BlockComp{}; // component of each block of an MCU, in order
    std::array<int, 4> DcQuant{};      // the DC step of each quantisation table
    std::array<Huffman, 4> Dc{}, Ac{};
    int RestartInterval = 0;
    std::size_t ScanStart = 0;         // first byte of the coded data
    int GridWidth = 0, GridHeight = 0; // first component's blocks, rows and columns
};

enum class HeaderStatus { Ok, NeedMore, Unsupported };

// Reads the segments from the start-of-image marker in d[0, size) up to and including the scan's
// header into `f`. NeedMore where they run past the bytes given.
HeaderStatus ParseHeader(const std::uint8_t* d, std::size_t size, Frame& f);

} // namespace vellimar::fragments
