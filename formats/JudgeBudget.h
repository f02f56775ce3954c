// The memory everything judged at once may take: the judging threads and the scan's own thread
// together. A decode states its need from the file's header before it starts (pixels x components
// at the scale it decodes, the codec's buffers, the picture it gives back) and waits for room; one
// whose need is larger than the whole budget is never decoded: it is too large to check, so not
// whole. However many threads judge and whatever the card's headers claim, decoding holds at most
// JudgingBudgetBytes.
#pragma once

#include <cstdint>

namespace vellimar {

// The budget itself: a 100-megapixel progressive photo (about 300 MB of coefficients) or the
// largest HEIC picture checked (its file and its decoding) fits alone; two camera photos of 24
// megapixels judged at once take a fraction of it.
constexpr std::uint64_t JudgingBudgetBytes = std::uint64_t{512} << 20;

// The problem of a file whose decoding would need more than the budget.
constexpr const char* TooLargeToCheck = "too large to check";

// Room in the budget, held from Take until Release or the end of the object.
class JudgeRoom {
public:
    JudgeRoom() = default;
    ~JudgeRoom() { Release(); }
    JudgeRoom(JudgeRoom&& other) noexcept : held_(other.held_) { other.held_ = 0; }
    JudgeRoom& operator=(JudgeRoom&& other) noexcept;
    JudgeRoom(const JudgeRoom&) = delete;
    JudgeRoom& operator=(const JudgeRoom&) = delete;

    // Waits until `bytes` fit beside what the other rooms hold (in the order the rooms were
    // asked for, so a large need is not passed over for ever), then holds them. False, holding
    // nothing and without waiting, where they never can: more than the whole budget. A room
    // already held is given back first (a holder never waits while holding).
    bool Take(std::uint64_t bytes);
    // Holds `bytes` in all only where that fits at once beside the others; never waits. False
    // leaves the room as it was.
    bool TryResize(std::uint64_t bytes);
    void Release();

    std::uint64_t Held() const { return held_; }

private:
    std::uint64_t held_ = 0;
};

// What all rooms hold now.
std::uint64_t JudgingBytesHeld();

} // namespace vellimar
