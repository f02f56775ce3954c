#include "shell/platform/DeviceMonitor.h"

#include "volume/DrivesWin32.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace vellimar {

namespace {

// The letters of the removable drives present now, bit 0 for A:.
unsigned long RemovableLetters()
{
    unsigned long letters = 0;
    for (const std::string& drive : RemovableDrives())
        letters |= 1UL << (drive[0] - 'A');
    return letters;
}

} // namespace

// WM_DEVICECHANGE comes to every top-level window, whatever kind of change it reports; the program
// does not look at its parameters. The message goes on to the window as before.
class DeviceMonitor::MessageFilter final : public QAbstractNativeEventFilter {
public:
    explicit MessageFilter(QTimer& burst) : burst_(burst) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType == "windows_generic_MSG" || eventType == "windows_dispatcher_MSG") {
            if (static_cast<const MSG*>(message)->message == WM_DEVICECHANGE)
                burst_.start();
        }
        return false;
    }

private:
    QTimer& burst_;
};

DeviceMonitor::DeviceMonitor(QObject* parent) : QObject(parent)
{
    burst_.setSingleShot(true);
    burst_.setInterval(100);
    connect(&burst_, &QTimer::timeout, this, &DeviceMonitor::DeviceChanged);
    filter_ = std::make_unique<MessageFilter>(burst_);
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installNativeEventFilter(filter_.get());

    // Not every change comes as a message to the program (a drive that a service or, under Wine,
    // the prefix's configuration adds): a drive letter that comes or goes counts as a change too.
    letters_ = RemovableLetters();
    letterTimer_.setInterval(1000);
    connect(&letterTimer_, &QTimer::timeout, this, &DeviceMonitor::LookAtDriveLetters);
    letterTimer_.start();
}

DeviceMonitor::~DeviceMonitor()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(filter_.get());
}

bool DeviceMonitor::Active() const
{
    return true;
}

void DeviceMonitor::LookAtDriveLetters()
{
    const unsigned long letters = RemovableLetters();
    if (letters == letters_)
        return;
    letters_ = letters;
    burst_.start();
}

} // namespace vellimar
