#pragma once
// Runs the dispatcher's main queue inside Qt's event loop: a socket notifier watches the queue's eventfd and
// drains the ready work on the GUI thread, which is then the main queue's thread.

#include <QObject>

#include "Platform/Dispatch/SystemDispatcher.hpp"

class QSocketNotifier;

namespace platform::ui::qt {

class MainQueueDriver : public QObject {
public:
    explicit MainQueueDriver(dispatch::SystemDispatcher& dispatcher, QObject* parent = nullptr);
    ~MainQueueDriver() override;

private:
    dispatch::SystemDispatcher& dispatcher_;
    QSocketNotifier* notifier_;
};

}  // namespace platform::ui::qt
