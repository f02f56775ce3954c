/*
 * Turns address settings compiled in as macros into Qt strings and links for the dialogs.
 */
#include "dialogs/Addresses.h"

namespace vellimar {

QString HomepageAddress()
{
    return QStringLiteral(VELLIMAR_HOMEPAGE);
}

QString HomepageDisplayText()
{
    // An address without a usable host is shown unchanged, since there is nothing sensible to
    // shorten.
    const QUrl url(HomepageAddress());
    if (!url.isValid() || url.host().isEmpty())
        return HomepageAddress();
    QString text = url.toString(QUrl::RemoveScheme);
    if (text.startsWith(QLatin1String("//")))
        text.remove(0, 2);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString SupportEmailAddress()
{
    return QStringLiteral(VELLIMAR_SUPPORT_EMAIL);
}

QString ScribbetDownloadAddress()
{
    return QStringLiteral(VELLIMAR_SCRIBBET_DOWNLOAD);
}

QString GrenfoldDownloadAddress()
{
    return QStringLiteral(VELLIMAR_GRENFOLD_DOWNLOAD);
}

QUrl SupportMailUrl()
{
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(SupportEmailAddress());
    // The blank is already written as %20, and StrictMode takes the query as encoded text.
    url.setQuery(QStringLiteral("subject=Vellimar%20support"), QUrl::StrictMode);
    return url;
}

} // namespace vellimar
