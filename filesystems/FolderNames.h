// The folders a FolderTree has handed out handles for: each one's parent and name, and the handle
// found again from the two. A path is put together from the names when it is asked for, never kept.
#pragma once

#include "filesystems/FileSystem.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellimar {

// No folder (a handle never handed out).
constexpr FolderHandle NoFolder = ~FolderHandle{0};

class FolderNames {
public:
    FolderNames();
    FolderNames(const FolderNames&) = delete;
    FolderNames& operator=(const FolderNames&) = delete;

    // Handles run from RootFolder up to Count() - 1.
    std::size_t Count() const { return folders_.size(); }
    FolderHandle Parent(FolderHandle folder) const { return folders_[folder].Parent; }
    const std::string& Name(FolderHandle folder) const { return folders_[folder].Name; }
    // How many folders down from the root: 0 for the root, 1 for its subfolders.
    int Depth(FolderHandle folder) const { return folders_[folder].Depth; }
    // The subfolder `name` of `parent` (names compared as they are); NoFolder when there is none.
    FolderHandle Find(FolderHandle parent, std::string_view name) const;
    // ... given a handle when there is none; `made` tells whether it was.
    FolderHandle Add(FolderHandle parent, std::string_view name, bool& made);
    // Forgets the folder given a handle last (one nothing refers to).
    void DropLast();
    // "/" for the root, "/DCIM/100CANON/" below it.
    std::string PathOf(FolderHandle folder) const;
    // The subfolders of `parent`, in the order of their names.
    std::vector<FolderHandle> ChildrenOf(FolderHandle parent) const;

private:
    struct Folder {
        FolderHandle Parent = RootFolder;
        std::string Name; // empty for the root
        int Depth = 0;
    };
    struct Key {
        FolderHandle Parent;
        std::string_view Name;
    };
    // Orders handles (and keys) by parent, then name.
    struct ByKey {
        using is_transparent = void;
        const FolderNames* names;
        Key Of(FolderHandle f) const { return {names->folders_[f].Parent, names->folders_[f].Name}; }
        static bool Less(const Key& a, const Key& b) { return a.Parent != b.Parent ? a.Parent < b.Parent : a.Name < b.Name; }
        bool operator()(FolderHandle a, FolderHandle b) const { return Less(Of(a), Of(b)); }
        bool operator()(FolderHandle a, const Key& b) const { return Less(Of(a), b); }
        bool operator()(const Key& a, FolderHandle b) const { return Less(a, Of(b)); }
    };

    std::vector<Folder> folders_;
    std::set<FolderHandle, ByKey> index_; // every folder but the root
};

} // namespace vellimar
