#include "shell/platform/DeviceMonitor.h"

#include "shell/platform/Drives.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cstring>

namespace vellimar {

DeviceMonitor::DeviceMonitor(QObject* parent) : QObject(parent)
{
    // The events of one change (a disk and its partitions) come together: one DeviceChanged.
    burst_.setSingleShot(true);
    burst_.setInterval(300);
    connect(&burst_, &QTimer::timeout, this, &DeviceMonitor::DeviceChanged);
    udev_ = udev_new();
    if (!udev_)
        return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        if (monitor_)
            udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        return;
    }
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DeviceMonitor::ReadEvents);
}

DeviceMonitor::~DeviceMonitor()
{
    delete notifier_;
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

bool DeviceMonitor::Active() const
{
    return monitor_ != nullptr;
}

void DeviceMonitor::ReadEvents()
{
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* name = udev_device_get_sysname(device);
        // A card put into (or taken from) a reader whose disk stays is a media change of that disk.
        const char* mediaChange = udev_device_get_property_value(device, "DISK_MEDIA_CHANGE");
        if (IsDriveEvent(QString::fromLatin1(action ? action : ""), QString::fromLatin1(name ? name : ""),
                         mediaChange && std::strcmp(mediaChange, "1") == 0))
            burst_.start();
        udev_device_unref(device);
    }
}

} // namespace vellimar
