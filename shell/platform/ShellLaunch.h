// Handing folders and documents to the desktop: the save folder to the file browser, the help page
// to the browser. Always as a URL, never through a shell's command line; tests put in their own
// opener (chrome/UrlOpener.h) to see what would be opened.
#pragma once

#include <QString>
#include <QStringList>

namespace vellimar {

// Whether the desktop took a folder, and what it said when it did not.
struct LaunchResult {
    bool Started = false;
    QString Error; // the opener's own words (or its status) when it failed; may be empty
};

// On Linux through xdg-open, whose answer the desktop services drop: a missing file browser is
// reported instead of passing unseen.
LaunchResult OpenInFileBrowser(const QString& folder);
bool OpenDocument(const QString& file);

// Runs `program` with `arguments` (no shell) and waits up to `waitMs` for its end: an end with
// status 0, or a program still running then (a browser that xdg-open runs in the foreground), is
// a start; any other end or a program that cannot be run is a failure, with the last line it
// wrote to stderr or else its status. A program still running is left to run while the
// application does.
LaunchResult RunOpener(const QString& program, const QStringList& arguments, int waitMs);

} // namespace vellimar
