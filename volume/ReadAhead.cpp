/*
 * Reads announced ranges on one background thread and serves them from memory. Announce queues
 * ranges and starts the thread, Run cuts pieces off the front of the queue and holds them, and
 * Read copies from held pieces, waits for the piece being read, or goes to the device itself. The
 * queue, the held pieces and their byte counts are shared under lock_, which is let go during
 * device reads; changed_ wakes both sides.
 */
#include "volume/ReadAhead.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace vellimar {

ReadAhead::ReadAhead(Reader read, std::uint64_t size) : read_(std::move(read)), size_(size) {}

ReadAhead::~ReadAhead()
{
    {
        // Set under the lock, so that Run cannot miss it between its check and its wait. A device
        // read under way finishes before the join returns.
        const std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Called with lock_ held. One attempt only: after a failed start, ending_ makes later
// announcements return early.
void ReadAhead::StartThread()
{
    if (started_)
        return;
    started_ = true;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread: every read goes to the device, and hints are dropped.
        ending_ = true;
        announced_.clear();
        announcedBytes_ = 0;
    }
}

void ReadAhead::Announce(std::uint64_t offset, std::size_t count)
{
    if (count == 0 || offset >= size_)
        return;
    std::uint64_t begin = offset;
    // Compares with the room left because offset + count could wrap: size 100, offset 90 and count
    // 20 end at 100.
    const std::uint64_t end = count > size_ - offset ? size_ : offset + count;
    const std::lock_guard<std::mutex> hold(lock_);
    if (ending_)
        return;
    // A range that continues the last one (or repeats its end) extends it.
    if (!announced_.empty() && begin >= announced_.back().Begin && begin <= announced_.back().End)
        begin = announced_.back().End;
    // Nothing new is left: with 0-100 queued last, announcing 50-80 moves begin to 100.
    if (begin >= end)
        return;
    const bool extends = !announced_.empty() && announced_.back().End == begin;
    // A hint over a limit is dropped whole. An extension adds no entry, so only the byte limit
    // applies to it.
    if (announcedBytes_ + (end - begin) > MaxAnnouncedBytes || (!extends && announced_.size() >= MaxAnnouncedRanges))
        return;
    if (extends)
        announced_.back().End = end;
    else
        announced_.push_back({begin, end});
    announcedBytes_ += end - begin;
    StartThread();
    changed_.notify_all();
}

// Cuts [begin, end) out of the queue, with lock_ held; returns whether any of it was queued.
bool ReadAhead::Forget(std::uint64_t begin, std::uint64_t end)
{
    const std::uint64_t before = announcedBytes_;
    for (auto it = announced_.begin(); it != announced_.end();) {
        if (it->End <= begin || it->Begin >= end) {
            ++it;
            continue;
        }
        // What survives on either side, possibly empty: cutting 40-60 from 0-100 leaves 0-40 and
        // 60-100, and announcedBytes_ falls by 20.
        const Range head{it->Begin, std::max(it->Begin, begin)};
        const Range tail{std::min(it->End, end), it->End};
        announcedBytes_ -= (it->End - it->Begin) - (head.End - head.Begin) - (tail.End - tail.Begin);
        if (head.Begin < head.End && tail.Begin < tail.End) {
            *it = tail;
            it = announced_.insert(it, head);
            it += 2;
        } else if (head.Begin < head.End) {
            *it++ = head;
        } else if (tail.Begin < tail.End) {
            *it++ = tail;
        } else {
            it = announced_.erase(it);
        }
    }
    return announcedBytes_ != before;
}

// Makes room by dropping the piece read earliest, even if partly taken, but only when
// lastTakenOrder_ is beyond it. Otherwise the reader may still come for it, and Run waits.
bool ReadAhead::DropSkipped()
{
    auto oldest = std::min_element(held_.begin(), held_.end(),
                                   [](const Piece& a, const Piece& b) { return a.Order < b.Order; });
    if (oldest == held_.end() || oldest->Order >= lastTakenOrder_)
        return false;
    heldBytes_ -= oldest->Bytes.size();
    held_.erase(oldest);
    return true;
}

void ReadAhead::Run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        for (;;) {
            if (ending_)
                return;
            if (!announced_.empty()) {
                const std::uint64_t n = std::min<std::uint64_t>(PieceBytes, announced_.front().End - announced_.front().Begin);
                if (heldBytes_ + n <= MaxHeldBytes)
                    break;
                if (DropSkipped())
                    continue;
            }
            changed_.wait(hold);
        }
        Range& front = announced_.front();
        const std::uint64_t begin = front.Begin;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PieceBytes, front.End - begin));
        // begin and n are copies because front dangles once its range is popped.
        front.Begin += n;
        if (front.Begin == front.End)
            announced_.pop_front();
        announcedBytes_ -= n;
        reading_ = true;
        readingBegin_ = begin;
        readingEnd_ = begin + n;
        // Counted before the memory exists, so the piece in flight stays within MaxHeldBytes.
        heldBytes_ += n;
        const std::uint64_t order = ++nextOrder_;
        hold.unlock();

        Piece piece;
        bool read = false;
        try {
            piece.Bytes.resize(n);
            read = read_(begin, piece.Bytes.data(), n);
        } catch (const std::bad_alloc&) {
            read = false; // the scan reads these bytes from the device itself
        }

        hold.lock();
        reading_ = false;
        if (read && !ending_) {
            piece.Begin = begin;
            piece.End = begin + n;
            piece.Order = order;
            piece.TakenBegin = piece.TakenEnd = begin;
            held_.push_back(std::move(piece));
        } else {
            heldBytes_ -= n; // a failed read is the scan's to meet: it reads the bytes itself
        }
        // Needed after a failure too: a Read waiting for this piece must look again and go to the
        // device.
        changed_.notify_all();
    }
}

bool ReadAhead::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t count)
{
    if (count > std::numeric_limits<std::uint64_t>::max() - offset)
        return read_(offset, buffer, count);
    const std::uint64_t end = offset + count;
    std::uint64_t at = offset;
    std::unique_lock<std::mutex> hold(lock_);
    while (at < end) {
        auto piece = std::find_if(held_.begin(), held_.end(), [at](const Piece& p) { return p.Begin <= at && at < p.End; });
        if (piece != held_.end()) {
            const std::uint64_t n = std::min(end, piece->End) - at;
            std::memcpy(buffer + (at - offset), piece->Bytes.data() + (at - piece->Begin), static_cast<std::size_t>(n));
            if (piece->TakenBegin == piece->TakenEnd) {
                piece->TakenBegin = at;
                piece->TakenEnd = at + n;
            } else {
                // The taken part is kept as one span: taking 0-20 and then 80-100 of a piece 0-100
                // counts as all of it and frees the piece; a later read of 20-80 goes to the
                // device.
                piece->TakenBegin = std::min(piece->TakenBegin, at);
                piece->TakenEnd = std::max(piece->TakenEnd, at + n);
            }
            lastTakenOrder_ = std::max(lastTakenOrder_, piece->Order);
            if (piece->TakenBegin <= piece->Begin && piece->TakenEnd >= piece->End) {
                heldBytes_ -= piece->Bytes.size();
                held_.erase(piece);
                changed_.notify_all(); // room for the next piece
            }
            at += n;
            continue;
        }
        if (reading_ && readingBegin_ <= at && at < readingEnd_) {
            changed_.wait(hold); // being read: taken when it is there (or read here if that failed)
            continue;
        }
        // From the device, up to the next bytes held or being read; not read ahead any more.
        std::uint64_t until = end;
        for (const Piece& p : held_)
            if (p.Begin > at && p.Begin < until)
                until = p.Begin;
        if (reading_ && readingBegin_ > at && readingBegin_ < until)
            until = readingBegin_;
        // Bytes announced after every piece read so far: the scan has gone past those pieces.
        if (Forget(at, until)) {
            // One more than the newest order, so that piece may go too: at nextOrder_ 5 the mark
            // is 6, which releases pieces up to 5 and keeps the next, numbered 6.
            lastTakenOrder_ = nextOrder_ + 1;
            changed_.notify_all();
        }
        hold.unlock();
        const bool read = read_(at, buffer + (at - offset), static_cast<std::size_t>(until - at));
        hold.lock();
        if (!read)
            return false;
        at = until;
    }
    return true;
}

} // namespace vellimar
