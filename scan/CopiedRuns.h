// The clusters the quick scan has copied in a run, as runs of consecutive clusters with the name
// of the file copied from each: a second deleted entry naming clusters already restored is the
// same data, and copying it again would let a card of a few entries over one long run write that
// run over and over (ten entries over one 40 MB run wrote 420 MB).
#pragma once

#include "filesystems/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace vellimar {

class CopiedRuns {
public:
    // Forgets every run; `duplicates` is how many clusters copied a second time the run allows in
    // all (entries that share only some clusters with a file restored before, as a camera leaves
    // them when it reuses a deleted photo's clusters).
    void Reset(std::uint64_t duplicates)
    {
        runs_.clear();
        firsts_.clear();
        names_.clear();
        duplicatesLeft_ = duplicates;
    }

    // Whether the first `needed` clusters of `clusters` are the same data as a file copied before
    // (then `sameAs` names it): its entry names the first cluster of a file copied before; or,
    // where its clusters are the file system's own (not `guessed`: a deleted FAT entry names only
    // its first cluster, the rest are taken as the free ones that follow, which may well be
    // another deleted photo's), all of them were copied; or some were, and copying them again
    // would pass what the run allows. Otherwise the clusters copied again are counted against it.
    bool SameData(const ClusterList& clusters, std::size_t needed, bool guessed, std::string& sameAs)
    {
        needed = std::min(needed, clusters.size());
        if (needed == 0)
            return false;
        if (const auto named = firsts_.find(clusters.front()); named != firsts_.end()) {
            sameAs = names_[named->second];
            return true;
        }
        std::uint64_t copied = 0;
        const std::string* first = nullptr;
        for (std::size_t i = 0; i < needed; ++i) {
            if (const std::string* name = CopiedAs(clusters[i])) {
                copied += 1;
                first = first ? first : name;
            }
        }
        if (copied == 0)
            return false;
        if ((guessed || copied < needed) && copied <= duplicatesLeft_) {
            duplicatesLeft_ -= copied;
            return false;
        }
        sameAs = *first;
        return true;
    }

    // Notes the first `needed` clusters of `clusters` as copied to the file `name`.
    void Add(const ClusterList& clusters, std::size_t needed, const std::string& name)
    {
        needed = std::min(needed, clusters.size());
        if (needed == 0)
            return;
        names_.push_back(name);
        const std::size_t index = names_.size() - 1;
        firsts_.emplace(clusters.front(), index);
        for (std::size_t i = 0; i < needed;) {
            std::size_t j = i + 1;
            while (j < needed && clusters[j] == clusters[j - 1] + 1)
                ++j;
            Insert(clusters[i], clusters[j - 1] + std::uint64_t{1}, index);
            i = j;
        }
    }

private:
    struct Run {
        std::uint64_t End; // one past its last cluster
        std::size_t Name;
    };

    const std::string* CopiedAs(std::uint32_t cluster) const
    {
        auto it = runs_.upper_bound(cluster);
        if (it == runs_.begin())
            return nullptr;
        --it;
        return cluster < it->second.End ? &names_[it->second.Name] : nullptr;
    }

    // Only the parts of [from, to) that no run holds yet are added: a cluster keeps the first
    // file copied from it.
    void Insert(std::uint64_t from, std::uint64_t to, std::size_t name)
    {
        auto it = runs_.upper_bound(from);
        if (it != runs_.begin() && std::prev(it)->second.End > from)
            from = std::prev(it)->second.End;
        while (from < to) {
            it = runs_.lower_bound(from);
            const std::uint64_t stop = it == runs_.end() ? to : std::min<std::uint64_t>(to, it->first);
            if (stop > from)
                runs_[from] = Run{stop, name};
            if (it == runs_.end() || it->first >= to)
                break;
            from = it->second.End;
        }
    }

    std::map<std::uint64_t, Run> runs_;
    std::map<std::uint32_t, std::size_t> firsts_; // the first cluster of each file copied
    std::vector<std::string> names_;
    std::uint64_t duplicatesLeft_ = 0;
};

} // namespace vellimar
