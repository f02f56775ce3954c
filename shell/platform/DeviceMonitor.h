// The device-change message. On Windows the system's WM_DEVICECHANGE, seen by a filter on the
// application's native events, with a light look at the drive letters besides. On Linux its
// stand-in: a udev monitor on block devices. Every drive or medium that comes or goes (a card put
// into a reader or pulled out, a stick plugged in) is announced, once for the events of one change;
// loop, RAM and mapper devices are no drives.
#pragma once

#include <QObject>

#include <QTimer>

#ifdef _WIN32
#include <memory>
#else
class QSocketNotifier;
struct udev;
struct udev_monitor;
#endif

namespace vellimar {

class DeviceMonitor : public QObject {
    Q_OBJECT
public:
    explicit DeviceMonitor(QObject* parent = nullptr);
    ~DeviceMonitor() override;

    // False where device changes cannot be followed (Linux: a container without netlink): the
    // list is then only rebuilt when the window is shown.
    bool Active() const;

signals:
    void DeviceChanged();

private:
#ifdef _WIN32
    class MessageFilter;
    void LookAtDriveLetters();

    std::unique_ptr<MessageFilter> filter_;
    QTimer burst_;        // one DeviceChanged for the messages of one change (each window gets one)
    QTimer letterTimer_;  // the letters of present drives, looked at once a second
    unsigned long letters_ = 0;
#else
    void ReadEvents();

    QTimer burst_; // one DeviceChanged for the events of one change

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
#endif
};

} // namespace vellimar
