#pragma once
// Every test program runs under the test main (library test_main): before any test it
// makes a fresh temporary folder, points HOME, the XDG folders and TMPDIR into it and
// sets the test identity; the folder is removed when the program ends. Nothing a test
// writes through the platform's folders lands in the real user's home.
#include <filesystem>
#include <utility>

#include "Platform/Core/AppIdentity.h"

namespace testsupport {

// The identity the test main sets: {"org.example.testbed", "Testbed", "testbed", "0.1"}.
platform::AppIdentity testIdentity();

// The temporary home of this run (the folder HOME pointed to when the tests started).
const std::filesystem::path& testRunHome();

// Sets an identity for one test and puts the one before back when it goes.
class ScopedAppIdentity {
public:
    explicit ScopedAppIdentity(platform::AppIdentity identity) : previous_(platform::appIdentity()) {
        platform::setAppIdentity(std::move(identity));
    }
    ~ScopedAppIdentity() { platform::setAppIdentity(previous_); }
    ScopedAppIdentity(const ScopedAppIdentity&) = delete;
    ScopedAppIdentity& operator=(const ScopedAppIdentity&) = delete;

private:
    platform::AppIdentity previous_;
};

}  // namespace testsupport
