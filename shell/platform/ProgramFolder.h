// Where the program finds its languages, skin, animation and help: beside the executable in the
// build tree (../data), or in the installed data folder. Never the current directory, which is
// the home folder when the program is started from a desktop menu.
#pragma once

#include <QString>

namespace vellimar {

// The data folder for an executable in `executableFolder`, with a trailing "/".
QString FindProgramFolder(const QString& executableFolder);

// True when `folder` holds the program's data (languages, skin or animation).
bool HoldsProgramData(const QString& folder);

// A folder path with its trailing "/" (the save folder and the data folder always carry one).
QString WithTrailingSlash(const QString& folder);

} // namespace vellimar
