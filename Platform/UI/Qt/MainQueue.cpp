#include "Platform/UI/Qt/MainQueue.hpp"

#include <QSocketNotifier>

namespace platform::ui::qt {

MainQueueDriver::MainQueueDriver(dispatch::SystemDispatcher& dispatcher, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher),
      notifier_(new QSocketNotifier(dispatcher.mainWakeFd(), QSocketNotifier::Read, this)) {
    // Work posted before this point already left the descriptor readable.
    connect(notifier_, &QSocketNotifier::activated, this, [this] { dispatcher_.drainMain(); });
}

MainQueueDriver::~MainQueueDriver() { notifier_->setEnabled(false); }

}  // namespace platform::ui::qt
