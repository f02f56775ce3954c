#include "shell/platform/DeviceMonitor.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cstring>

namespace vellimar {

DeviceMonitor::DeviceMonitor(QObject* parent) : QObject(parent)
{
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
    bool changed = false;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        // A card put into (or taken from) a reader whose disk stays is a media change of that disk.
        const char* mediaChange = udev_device_get_property_value(device, "DISK_MEDIA_CHANGE");
        if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0 ||
                       (std::strcmp(action, "change") == 0 && mediaChange &&
                        std::strcmp(mediaChange, "1") == 0)))
            changed = true;
        udev_device_unref(device);
    }
    if (changed)
        emit DeviceChanged();
}

} // namespace vellimar
