// The main of every test program: a temporary home and the test identity for the whole
// run (see TestMain.h).
#include "tests/Support/TestMain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

struct RunHome {
    fs::path root;
    pid_t owner = 0;  // a forked child that exits must not remove its parent's home

    ~RunHome() {
        if (root.empty() || ::getpid() != owner) return;
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
};

RunHome& runHome() {
    static RunHome home;
    return home;
}

void makeRunHome() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "test-home-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) {
        std::perror("test main: cannot create a temporary home");
        std::exit(2);
    }
    RunHome& home = runHome();
    home.root = pattern;
    home.owner = ::getpid();
    // Others may pass through (not list): a test that starts a program as another user
    // opens the way to it below this folder.
    fs::permissions(home.root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    const std::pair<const char*, fs::path> folders[] = {
        {"HOME", home.root},
        {"XDG_CONFIG_HOME", home.root / ".config"},
        {"XDG_DATA_HOME", home.root / ".local/share"},
        {"XDG_STATE_HOME", home.root / ".local/state"},
        {"XDG_CACHE_HOME", home.root / ".cache"},
        {"XDG_DOWNLOAD_DIR", home.root / "Downloads"},
        {"TMPDIR", home.root / "tmp"},
    };
    for (const auto& [variable, folder] : folders) {
        fs::create_directories(folder, ec);
        ::setenv(variable, folder.c_str(), 1);
    }
}

}  // namespace

platform::AppIdentity testIdentity() { return {"org.example.testbed", "Testbed", "testbed", "0.1"}; }

const fs::path& testRunHome() { return runHome().root; }

}  // namespace testsupport

// The sanitizer build's reports name where they came from however the program is started
// (ctest, a script or by hand): UBSAN_OPTIONS still overrides this. (Leak detection is on
// by default; the desktop support sets the address sanitizer's own defaults.)
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

int main(int argc, char** argv) {
    testsupport::makeRunHome();
    platform::setAppIdentity(testsupport::testIdentity());
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
