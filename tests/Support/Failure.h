// The message of the exception a piece of test code throws.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace {

// What the body threw, or "no error" when it returned normally.
inline std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace
