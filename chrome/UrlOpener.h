// Opening web and mail addresses through the desktop (never through a command line). Tests put in
// their own opener to see what would be opened without launching anything.
#pragma once

#include <QUrl>

#include <functional>

namespace vellimar {

using UrlOpenerFn = std::function<bool(const QUrl&)>;

// Replaces the opener; an empty function restores QDesktopServices::openUrl.
void SetUrlOpener(UrlOpenerFn opener);
// Whether an opener of SetUrlOpener's stands in for the desktop's.
bool UrlOpenerReplaced();
bool OpenUrl(const QUrl& url);

} // namespace vellimar
