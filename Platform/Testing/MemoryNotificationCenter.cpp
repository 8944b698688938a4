/*
 * Records permission requests and added notifications under one mutex, and answers from settings
 * scripted beforehand. requestAuthorization logs the options, throws if a failure message is set,
 * and otherwise settles an undetermined status from the scripted grant. add either throws or
 * records the request. setStatus, setAuthorizationAnswer and setAddFailure change the scripted
 * answers, and authorizationRequests and delivered return copies of what was recorded.
 */
#include "Platform/Testing/MemoryNotificationCenter.h"

#include <mutex>

namespace platform {

struct MemoryNotificationCenter::Impl {
    mutable std::mutex mutex;
    // Starts undetermined, and grant defaults to true, so an unscripted first request moves the
    // status to authorized and returns true.
    NotificationAuthorizationStatus status = NotificationAuthorizationStatus::notDetermined;
    bool grant = true;
    std::optional<std::string> authorizationFailure;
    std::optional<std::string> addFailure;
    std::vector<std::uint32_t> authorizationRequests;
    std::vector<NotificationRequest> delivered;
};

MemoryNotificationCenter::MemoryNotificationCenter() : impl_(std::make_unique<Impl>()) {}
MemoryNotificationCenter::~MemoryNotificationCenter() = default;

NotificationAuthorizationStatus MemoryNotificationCenter::authorizationStatus() {
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

bool MemoryNotificationCenter::requestAuthorization(std::uint32_t options) {
    std::lock_guard lock(impl_->mutex);
    // Recorded before the failure check, so requests that throw still appear in
    // authorizationRequests.
    impl_->authorizationRequests.push_back(options);
    if (impl_->authorizationFailure) throw NotificationError(*impl_->authorizationFailure);
    // Only an undetermined status changes here. After that, later requests keep the status but
    // still return the current grant, e.g. a denied status with grant set to true returns true.
    if (impl_->status == NotificationAuthorizationStatus::notDetermined)
        impl_->status = impl_->grant ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
    return impl_->grant;
}

void MemoryNotificationCenter::add(const NotificationRequest& request) {
    std::lock_guard lock(impl_->mutex);
    // A failing add throws before recording, so delivered gains nothing.
    if (impl_->addFailure) throw NotificationError(*impl_->addFailure);
    impl_->delivered.push_back(request);
}

void MemoryNotificationCenter::setStatus(NotificationAuthorizationStatus status) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
}

void MemoryNotificationCenter::setAuthorizationAnswer(bool granted, std::optional<std::string> failure) {
    std::lock_guard lock(impl_->mutex);
    impl_->grant = granted;
    impl_->authorizationFailure = std::move(failure);
}

void MemoryNotificationCenter::setAddFailure(std::optional<std::string> failure) {
    std::lock_guard lock(impl_->mutex);
    impl_->addFailure = std::move(failure);
}

std::vector<std::uint32_t> MemoryNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authorizationRequests;
}

std::vector<NotificationRequest> MemoryNotificationCenter::delivered() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->delivered;
}

}  // namespace platform
