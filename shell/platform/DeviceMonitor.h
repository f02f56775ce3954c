// The stand-in for the device-change message: a udev monitor on block devices. Every device that
// comes or goes (a card put into a reader or pulled out, a stick plugged in) is announced once.
#pragma once

#include <QObject>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace vellimar {

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    explicit DeviceMonitor(QObject* parent = nullptr);
    ~DeviceMonitor() override;

    // False where udev cannot be reached (a container without netlink): the list is then only
    // rebuilt when the window is shown.
    bool Active() const { return monitor_ != nullptr; }

signals:
    void DeviceChanged();

private:
    void ReadEvents();

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace vellimar
