/*
 * Checks the process-wide app identity. The test main installs its own identity. setAppIdentity
 * refuses any identity with an empty field, or with a folder name that is not one plain path
 * component, and leaves the current identity in place. The config and state folders take their
 * names from the folder field. Concurrent readers never see a half-replaced identity. Tests that
 * change the identity put it back, by hand or through ScopedAppIdentity, so later tests still see
 * the testbed identity.
 */
#include "Platform/Core/AppIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Core/Paths.h"
#include "tests/Support/TempHome.h"
#include "tests/Support/TestMain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The first three fields are the identifier, display name and folder name, as the refused cases
// below label them.
const AppIdentity kNotes{"org.example.notes", "Notes", "notes", "2.3"};

TEST(AppIdentity, TheTestMainSetsTheTestIdentity) {
    EXPECT_EQ(appIdentity(), (AppIdentity{"org.example.testbed", "Testbed", "testbed", "0.1"}));
    EXPECT_NE(appIdentity(), AppIdentity::placeholder());
}

// An identity that would name nothing (an empty display name marks every input device
// as one of ours) or a folder outside the XDG homes is refused, and the one in effect stays.
TEST(AppIdentity, IdentitiesThatNameNothingOrNoSingleFolderAreRefused) {
    const std::pair<const char*, AppIdentity> refused[] = {
        {"empty identifier", {"", "Notes", "notes", "2.3"}},
        {"empty display name", {"org.example.notes", "", "notes", "2.3"}},
        {"empty folder", {"org.example.notes", "Notes", "", "2.3"}},
        {"current folder", {"org.example.notes", "Notes", ".", "2.3"}},
        {"parent folder", {"org.example.notes", "Notes", "..", "2.3"}},
        {"nested folder", {"org.example.notes", "Notes", "notes/data", "2.3"}},
        {"absolute folder", {"org.example.notes", "Notes", "/etc", "2.3"}},
    };
    // The snapshot lets each refusal be checked against an unchanged identity, and it is restored
    // at the end.
    const AppIdentity before = appIdentity();
    for (const auto& [name, identity] : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(setAppIdentity(identity), std::invalid_argument);
        EXPECT_EQ(appIdentity(), before);
    }
    // The placeholder passes the checks. The snapshot is then put back by hand because this test
    // has no scoped guard.
    EXPECT_NO_THROW(setAppIdentity(AppIdentity::placeholder()));
    setAppIdentity(before);
}

TEST(AppIdentity, TheProgramsFoldersAreNamedByItsFolderName) {
    testsupport::TempHome home;
    testsupport::ScopedAppIdentity notes(kNotes);
    // Each folder is the temporary home's XDG home joined with the folder field "notes".
    EXPECT_EQ(paths::appConfigFolder(), home.configHome() / "notes");
    EXPECT_EQ(paths::appStateFolder(), home.stateHome() / "notes");
    // Changing XDG_STATE_HOME after the identity is set still moves the state folder, so the path
    // is worked out on each call.
    home.setEnv("XDG_STATE_HOME", "/srv/state");
    EXPECT_EQ(paths::appStateFolder(), fs::path("/srv/state/notes"));
}

// Readers on other threads see one identity or the other whole while it is replaced.
TEST(AppIdentity, ReadersSeeWholeIdentitiesWhileItChanges) {
    testsupport::ScopedAppIdentity restore(kNotes);
    // Every field differs from kNotes, so a read that mixed fields of both identities would
    // compare unequal to both.
    const AppIdentity other{"org.example.drawing-board-with-a-long-name", "Drawing Board", "drawing-board", "10.4.1"};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    {
        // The jthreads are joined when this vector is destroyed at the block's end, after done is
        // set, so torn is final when it is checked.
        std::vector<std::jthread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                while (!done.load()) {
                    AppIdentity seen = appIdentity();
                    if (seen != kNotes && seen != other) torn.fetch_add(1);
                }
            });
        // Odd i picks kNotes, so the last write (i = 1999) leaves kNotes in effect before the
        // guard restores the previous identity.
        for (int i = 0; i < 2000; ++i) setAppIdentity(i % 2 ? kNotes : other);
        done = true;
    }
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace platform
