/*
 * Runs posted work on the application's thread by queueing lambdas against a helper QObject
 * parented to the application; post checks through a QPointer that the helper still exists and
 * drops the work once it is gone.
 */
#include "Platform/Desktop/Qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace platform {

struct QtMainQueue::Impl {
    // Queued calls land on this object's thread; it goes with the application.
    QPointer<QObject> context;
};

QtMainQueue::QtMainQueue() : impl_(std::make_shared<Impl>()) {
    auto* app = QCoreApplication::instance();
    // Without an application the context stays null and post drops every call.
    if (app) impl_->context = new QObject(app);
}

QtMainQueue::~QtMainQueue() {
    if (impl_->context) impl_->context->deleteLater();
}

void QtMainQueue::post(std::function<void()> fn) {
    QPointer<QObject> context = impl_->context;
    if (!context) return;
    // Queued even when called on the main thread, so fn runs later from the event loop and never
    // inside post.
    QMetaObject::invokeMethod(context.data(), [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

bool QtMainQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace platform
