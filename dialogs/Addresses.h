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

// "mailto:" + the support address + "?subject=Vellimar support".
QUrl SupportMailUrl();

} // namespace vellimar
