// Handing folders and documents to the desktop: the save folder to the file browser, the help page
// to the browser. Always as a URL through the desktop services, never as a command line; tests
// put in their own opener (chrome/UrlOpener.h) to see what would be opened.
#pragma once

#include <QString>

namespace vellimar {

bool OpenInFileBrowser(const QString& folder);
bool OpenDocument(const QString& file);

} // namespace vellimar
