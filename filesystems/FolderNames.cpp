/*
 * Keeps the folders in a vector whose positions are the handles, and beside it a set of those
 * handles sorted by parent and name. The set compares by reading the vector, so a record must be
 * in place before its handle is inserted and until it is erased. Paths are built by climbing the
 * parents to the root.
 */
#include "filesystems/FolderNames.h"

namespace vellimar {

FolderNames::FolderNames() : folders_(1), index_(ByKey{this}) {}

FolderHandle FolderNames::Find(FolderHandle parent, std::string_view name) const
{
    const auto it = index_.find(Key{parent, name});
    return it == index_.end() ? NoFolder : *it;
}

FolderHandle FolderNames::Add(FolderHandle parent, std::string_view name, bool& made)
{
    made = false;
    if (const FolderHandle found = Find(parent, name); found != NoFolder)
        return found;
    const auto folder = static_cast<FolderHandle>(folders_.size());
    folders_.push_back({parent, std::string(name), folders_[parent].Depth + 1});
    try {
        index_.insert(folder);
    } catch (...) {
        // A failed insert takes the record back, so no handle exists that Find would miss.
        folders_.pop_back();
        throw;
    }
    made = true;
    return folder;
}

void FolderNames::DropLast()
{
    if (folders_.size() <= 1)
        return;
    index_.erase(static_cast<FolderHandle>(folders_.size() - 1));
    folders_.pop_back();
}

std::string FolderNames::PathOf(FolderHandle folder) const
{
    std::vector<FolderHandle> chain;
    // For "/DCIM/100CANON/" this adds up to 1 + 5 + 9 = 15.
    std::size_t length = 1;
    for (FolderHandle f = folder; f != RootFolder; f = folders_[f].Parent) {
        chain.push_back(f);
        length += folders_[f].Name.size() + 1;
    }
    std::string path;
    path.reserve(length);
    path.push_back('/');
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += folders_[*it].Name;
        path.push_back('/');
    }
    return path;
}

std::vector<FolderHandle> FolderNames::ChildrenOf(FolderHandle parent) const
{
    std::vector<FolderHandle> children;
    // The empty name sorts first, so the search starts at the parent's first child.
    for (auto it = index_.lower_bound(Key{parent, {}}); it != index_.end() && folders_[*it].Parent == parent; ++it)
        children.push_back(*it);
    return children;
}

} // namespace vellimar
