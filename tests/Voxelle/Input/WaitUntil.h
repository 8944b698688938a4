#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace {

// Waits for real for another thread to make `done` true.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace
