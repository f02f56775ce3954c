// A D-Bus daemon of a test's own, so that a test never talks to the machine's buses.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>

namespace vellimar::testing {

// Writes the configuration of a bus that listens on a socket in `folder` and lets its user own and
// call every name. `systemBus`: configured as a system bus (the policies a system daemon installs
// then apply). Returns the configuration file to hand to `dbus-daemon --config-file=`, or an empty
// string when it could not be written.
inline QString PrivateBusConfig(const QString& folder, bool systemBus)
{
    const QDir dir(folder);
    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    QFile conf(config);
    if (!conf.open(QIODevice::WriteOnly))
        return {};
    const QString text = QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "%1"
        "  <listen>unix:path=%2</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n");
    conf.write(text.arg(systemBus ? QStringLiteral("  <type>system</type>\n") : QString(),
                        dir.filePath(QStringLiteral("bus")))
                   .toUtf8());
    return conf.flush() ? config : QString();
}

} // namespace vellimar::testing
