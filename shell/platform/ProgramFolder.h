// Where the program finds its languages, skin, animation and help: on Windows in the program's own
// folder, where they are shipped beside it; beside the executable in the build tree (../data); or in
// the installed data folder. Never the current directory, which is the home folder when the
// program is started from a desktop menu.
#pragma once

#include <QString>

namespace vellimar {

// The data folder for an executable in `executableFolder`, with a trailing "/".
QString FindProgramFolder(const QString& executableFolder);

// True when `folder` holds the program's data (languages, skin or animation).
bool HoldsProgramData(const QString& folder);

// A folder path with its trailing "/" (the save folder and the data folder always carry one). On
// Windows a trailing backslash counts as well.
QString WithTrailingSlash(const QString& folder);

} // namespace vellimar
