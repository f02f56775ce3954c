/*
 * Passes addresses to one replaceable opener shared by the whole program, or to the desktop while
 * that opener is empty; its result is returned unchanged.
 */
#include "chrome/UrlOpener.h"

#include <QDesktopServices>

namespace vellimar {

namespace {
UrlOpenerFn& Opener()
{
    static UrlOpenerFn opener;
    return opener;
}
} // namespace

void SetUrlOpener(UrlOpenerFn opener)
{
    Opener() = std::move(opener);
}

bool UrlOpenerReplaced()
{
    return static_cast<bool>(Opener());
}

bool OpenUrl(const QUrl& url)
{
    if (Opener())
        return Opener()(url);
    return QDesktopServices::openUrl(url);
}

} // namespace vellimar
