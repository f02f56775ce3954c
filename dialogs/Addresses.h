// The maker's addresses, settings of the build (CMake cache variables VELLIMAR_HOMEPAGE,
// VELLIMAR_SUPPORT_EMAIL, VELLIMAR_SCRIBBET_DOWNLOAD, VELLIMAR_GRENFOLD_DOWNLOAD). They are the
// same in every language.
#pragma once

#include <QString>
#include <QUrl>

namespace vellimar {

QString HomepageAddress();
QString SupportEmailAddress();
QString ScribbetDownloadAddress();
QString GrenfoldDownloadAddress();

// The homepage as the About dialog shows it: without the scheme and the trailing slash
// ("https://www.qarnwell.example/" reads "www.qarnwell.example"); a click opens the full address.
QString HomepageDisplayText();

// "mailto:" + the support address + "?subject=Vellimar support".
QUrl SupportMailUrl();

} // namespace vellimar
