#pragma once
// The main queue over the Qt event loop: posted work runs on the thread of the
// application object, in the order it was posted. Work posted after the application
// object is gone is dropped.
#include <functional>
#include <memory>

#include "Platform/Core/Executor.h"

namespace platform {

class QtMainQueue final : public MainQueue {
public:
    // Requires a QCoreApplication; made on its thread.
    QtMainQueue();
    ~QtMainQueue() override;

    void post(std::function<void()> fn) override;
    bool isCurrent() const override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
