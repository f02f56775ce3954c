/*
 * Files wait in a first-in, first-out list while one worker thread finishes them, and their
 * results are counted on the thread that calls in here. Hand and HandExisting settle the whole
 * list before adding to it, so at most one file waits at a time. A failed sync sets failed_ for
 * good, and both then refuse further files.
 */
#include "scan/SaveQueue.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace vellimar {

SaveQueue::SaveQueue(ScanState& state, ScanHost& host, std::string& writeError)
    : state_(state), host_(host), writeError_(writeError)
{
}

SaveQueue::~SaveQueue()
{
    // TakeOldest grows lists and can throw; an exception leaving a destructor would end the
    // program.
    try {
        Settle(true);
    } catch (...) {
        // No memory for the lists: the files stay, uncounted.
    }
}

bool SaveQueue::Hand(std::unique_ptr<NewFile> file, const std::optional<Timestamp>& time, Counts counts)
{
    if (!Settle(true))
        return false;
    Waiting w;
    // Path and rename are read before the move below leaves `file` empty.
    w.File = file->Path();
    w.Rename = file->Rename();
    w.What = counts;
    // The sync starts the writing too: the scan's thread hands the disk nothing.
    std::shared_ptr<NewFile> saved(std::move(file));
    w.Synced = syncs_.Submit<int>([saved, time] { return saved->Finish(time) ? 0 : saved->Error(); });
    waiting_.push_back(std::move(w));
    state_.FoundCount += 1;
    host_.SetFoundCount(state_.FoundCount);
    return true;
}

bool SaveQueue::HandExisting(const std::filesystem::path& file, Counts counts)
{
    if (!Settle(true))
        return false;
    Waiting w;
    w.File = file;
    w.What = counts;
    // The future keeps the value after this promise is gone, so TakeOldest gets 0 without waiting.
    std::promise<int> synced; // nothing to sync: it was there
    synced.set_value(0);
    w.Synced = synced.get_future();
    waiting_.push_back(std::move(w));
    state_.FoundCount += 1;
    host_.SetFoundCount(state_.FoundCount);
    return true;
}

bool SaveQueue::Settle(bool wait)
{
    while (!waiting_.empty() &&
           (wait || waiting_.front().Synced.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        // A failure does not stop the loop: files queued behind it are still counted.
        if (!TakeOldest())
            failed_ = true;
    }
    return !failed_;
}

bool SaveQueue::TakeOldest()
{
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    const int err = w.Synced.get();
    // FoundCount was raised at hand-over and stays so, though this file joins no other count.
    if (err != 0) {
        // The writer removed it: not known to be on the disk whole.
        if (writeError_.empty())
            writeError_ = CouldNotWrite(w.File, state_.OutputFolder, std::strerror(err));
        return false;
    }
    if (w.Rename)
        state_.RenamedFiles.push_back(*w.Rename);
    if (w.What == Counts::Restored) {
        state_.RestoredCount += 1;
    } else {
        state_.NotePartial(w.File);
        if (w.What == Counts::PartialOther)
            state_.PartialOtherCount += 1;
    }
    state_.WrittenFiles.push_back(w.File);
    return true;
}

} // namespace vellimar
