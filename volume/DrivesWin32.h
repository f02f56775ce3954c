// The drives a card can be in on Windows: removable drives, from GetLogicalDrives and GetDriveTypeW.
#pragma once

#include <string>
#include <vector>

namespace vellimar {

// "E:", "F:", ... for every present drive whose type is removable, in letter order.
std::vector<std::string> RemovableDrives();

} // namespace vellimar
