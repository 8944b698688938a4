/*
 * Tests that currentDictationReadiness picks one verdict by checking, in order, the app's
 * location, the permissions, the chosen engine's model files and the running tap, and that
 * homeSentence turns each verdict into its home-screen text. Each call to inputs() builds fresh
 * DictationReadinessInputs whose lambdas read the fixture's mutable fields. A test can therefore
 * flip wrongPlace, tap or granted between calls and see the new verdict. isGranted also records
 * every permission kind it is asked about in asked, so tests can check the order of the permission
 * checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/DictationReadiness.h"
#include "Voxelle/Core/TessaroEngine.h"
#include "tests/Support/SubstituteParakeet.h"
#include "Voxelle/Core/TranscriptionEngines.h"
#include "tests/Support/TempHome.h"

using namespace voxelle;

namespace {

class DictationReadinessTest : public ::testing::Test {
protected:
    // The lambdas capture this, and defaults and engines are passed by address, so the fixture
    // must outlive every use of the returned inputs.
    DictationReadinessInputs inputs() {
        DictationReadinessInputs in;
        in.needsRelocation = [this] { return wrongPlace; };
        // A kind with no entry in granted counts as not granted, the same as an explicit false.
        in.isGranted = [this](std::string_view kind) {
            asked.emplace_back(kind);
            auto it = granted.find(std::string(kind));
            return it != granted.end() && it->second;
        };
        in.tapRunning = [this] { return tap; };
        in.defaults = &defaults;
        in.engines = &engines;
        return in;
    }
    void allGranted() { granted = {{"microphone", true}, {"accessibility", true}, {"inputMonitoring", true}}; }
    // Selects Whisper and creates its local model folder, which is enough for the model check to
    // pass in these tests.
    void whisperModelsOnDisk() {
        defaults.setString("transcriptionEngine", "whisper");
        std::filesystem::create_directories(TessaroEngine::localModelFolder());
    }

    // Declared first, so it is built before the other members and destroyed after them.
    testsupport::TempHome home;
    platform::ManualClock clock;
    platform::MemoryDefaults defaults;
    TranscriptionEngines engines{TranscriptionEngines::ModelFolders::standard(), clock};
    bool wrongPlace = false;
    bool tap = true;
    std::map<std::string, bool> granted;
    std::vector<std::string> asked;
};

}  // namespace

TEST_F(DictationReadinessTest, EverythingInPlaceIsReady) {
    allGranted();
    whisperModelsOnDisk();
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::ready);
}

// The location verdict wins even after every permission is revoked and the tap is stopped.
TEST_F(DictationReadinessTest, TheLocationComesFirst) {
    allGranted();
    whisperModelsOnDisk();
    wrongPlace = true;
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::wrongLocation);
    granted.clear();
    tap = false;
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::wrongLocation);
}

// The asked log shows that checking stops at the first missing permission. With only
// inputMonitoring absent, all three kinds are asked. With microphone false, only microphone is
// asked.
TEST_F(DictationReadinessTest, PermissionsAreAskedInOrderUntilOneIsMissing) {
    granted = {{"microphone", true}, {"accessibility", true}};  // no input-monitoring entry
    whisperModelsOnDisk();
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::permissionsMissing);
    EXPECT_EQ(asked, (std::vector<std::string>{"microphone", "accessibility", "inputMonitoring"}));
    asked.clear();
    granted = {{"microphone", false}, {"accessibility", true}, {"inputMonitoring", true}};
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::permissionsMissing);
    EXPECT_EQ(asked, std::vector<std::string>{"microphone"});
}

TEST_F(DictationReadinessTest, MissingModelsComeBeforeAStoppedTap) {
    allGranted();
    tap = false;
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::modelMissing);  // Parakeet, nothing on disk
    // Once the substitute Parakeet files exist, the model check passes, so the stopped tap becomes
    // the verdict.
    testsupport::SubstituteParakeet models("ReadinessCheck");
    models.write({{5, "\u2581hi"}});
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::shortcutsDisabled);
    tap = true;
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::ready);
    // The choice is read on each call: Whisper's folder is missing.
    defaults.setString("transcriptionEngine", "whisper");
    EXPECT_EQ(currentDictationReadiness(inputs()), DictationReadiness::modelMissing);
}

TEST(DictationReadinessSentence, EachVerdictHasItsSentence) {
    EXPECT_EQ(homeSentence(DictationReadiness::ready, "Parakeet", std::string("2 min ago")),
              "Parakeet is ready \u00b7 last dictation 2 min ago.");
    // An empty but present time string still takes the "last dictation" form; only nullopt
    // switches to the first-use sentence.
    EXPECT_EQ(homeSentence(DictationReadiness::ready, "Parakeet", std::string()),
              "Parakeet is ready \u00b7 last dictation .");
    EXPECT_EQ(homeSentence(DictationReadiness::ready, "Whisper", std::nullopt),
              "Whisper is ready. Press your shortcut in any app to start dictating.");
    EXPECT_EQ(homeSentence(DictationReadiness::wrongLocation, "Parakeet", std::nullopt),
              "Voxelle is running from a temporary spot, so the system can't keep its permissions. Quit it and open it "
              "from the Applications folder.");
    // Outside the ready verdict, the time argument is ignored, even when one is supplied.
    EXPECT_EQ(homeSentence(DictationReadiness::permissionsMissing, "Parakeet", std::string("now")),
              "Voxelle needs permission before it can dictate \u2014 finish setup to get going.");
    EXPECT_EQ(homeSentence(DictationReadiness::modelMissing, "Parakeet", std::nullopt),
              "The speech model hasn't been downloaded yet, so dictation can't run.");
    EXPECT_EQ(homeSentence(DictationReadiness::shortcutsDisabled, "Parakeet", std::nullopt),
              "Shortcuts aren't running, so your key won't start a dictation.");
}
