/*
 * Both calls turn a local path into a file URL and pass on what the opener returns.
 */
#include "shell/platform/ShellLaunch.h"

#include "chrome/UrlOpener.h"

#include <QUrl>

namespace vellimar {

bool OpenInFileBrowser(const QString& folder)
{
    return OpenUrl(QUrl::fromLocalFile(folder));
}

bool OpenDocument(const QString& file)
{
    return OpenUrl(QUrl::fromLocalFile(file));
}

} // namespace vellimar
