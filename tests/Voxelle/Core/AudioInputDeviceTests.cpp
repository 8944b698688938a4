/*
 * Checks how AudioInputDevices lists input devices from a substitute audio source: which devices
 * qualify, how they are ordered, which one is the default, and what a failed query gives. Each
 * test loads the source with Device records and calls the static functions against it. The fixture
 * pins the ICU default locale to en_US so the expected collation order holds on any machine, and
 * it puts the previous locale back after each test.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <vector>

#include "Voxelle/Core/AudioInputDevices.h"
#include "tests/Support/SubstituteAudioSource.h"

using namespace voxelle;
using Device = testsupport::SubstituteAudioSource::Device;

namespace {

// Runs the test under the English collation and restores the process's default locale.
class AudioInputDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }

    // An empty uid gets a generated one, so input(3, "x") has uid "uid-3". The device has one
    // input channel, no output channels and a 48 kHz mono format, so it always qualifies as an
    // input.
    static Device input(std::uint32_t id, std::string name, std::string uid = {}) {
        return Device{id, uid.empty() ? "uid-" + std::to_string(id) : uid, std::move(name), 1, 0, {48000, 1}};
    }

    // Keeps only the names, so order checks ignore ids and uids.
    static std::vector<std::string> names(const std::vector<AudioInputDevice>& devices) {
        std::vector<std::string> out;
        for (auto& d : devices) out.push_back(d.name);
        return out;
    }

    testsupport::SubstituteAudioSource source;

private:
    icu::Locale saved_;
};

}  // namespace

TEST_F(AudioInputDevicesTest, AMachineWithoutInputsHasNoListAndNoDefault) {
    source.setDevices({Device{1, "spk", "Speakers", 0, 2, {48000, 2}}});
    source.setDefaultInput(1);
    // A device with zero input channels is not listed, so a default id that points at it gives no
    // default either.
    EXPECT_TRUE(AudioInputDevices::availableInputs(source).empty());
    EXPECT_EQ(AudioInputDevices::defaultInput(source), std::nullopt);
}

TEST_F(AudioInputDevicesTest, OnlyDevicesWithInputAndReadableNameAndUidAreListed) {
    Device noName = input(4, "x");
    noName.name.reset();
    Device noUid = input(5, "Nameless uid");
    noUid.uid.reset();
    source.setDevices({input(1, "Built-in Microphone", "BuiltInMic"), Device{2, "hdmi", "HDMI Display", 0, 8, {48000, 2}},
                       Device{3, "agg", "Aggregate Device", 4, 4, {48000, 4}}, noName, noUid});
    const auto inputs = AudioInputDevices::availableInputs(source);
    // HDMI has no input channels, and the last two lack a readable name or uid, so two remain.
    // They come back ordered by name, not by id, as {id, uid, name}.
    EXPECT_EQ(inputs, (std::vector<AudioInputDevice>{{3, "agg", "Aggregate Device"}, {1, "BuiltInMic", "Built-in Microphone"}}));
}

// Collation compares letters before case and accents. alpha and Alpha tie on letters, and en_US
// puts the lowercase one first. É counts as E, so Émile sorts before Eve.
TEST_F(AudioInputDevicesTest, NamesSortByTheLocalesCollationAndEqualNamesKeepTheSystemOrder) {
    source.setDevices({input(1, "zeta"), input(2, "Eve"), input(3, "USB Mic", "usb-a"), input(4, "\u00c9mile"),
                       input(5, "alpha"), input(6, "USB Mic", "usb-b"), input(7, "Alpha"), input(8, "beta")});
    const auto inputs = AudioInputDevices::availableInputs(source);
    // Byte order would put "Alpha" and "Eve" before "alpha" and "Émile" last.
    EXPECT_EQ(names(inputs), (std::vector<std::string>{"alpha", "Alpha", "beta", "\u00c9mile", "Eve", "USB Mic",
                                                       "USB Mic", "zeta"}));
    // Equal names keep the order the source gave them: usb-a was listed before usb-b.
    EXPECT_EQ(inputs[5].uid, "usb-a");
    EXPECT_EQ(inputs[6].uid, "usb-b");
}

TEST_F(AudioInputDevicesTest, TheDefaultInputIsTheListedDeviceWithTheDefaultId) {
    Device unnamed = input(9, "x");
    unnamed.name.reset();
    // The device with id 0 shows that zero is a real device number and not a missing value.
    source.setDevices({input(0, "First"), input(2, "Second"), unnamed});
    source.setDefaultInput(2);
    EXPECT_EQ(AudioInputDevices::defaultInput(source), (AudioInputDevice{2, "uid-2", "Second"}));
    source.setDefaultInput(0);  // device numbers start at 0 in this audio layer
    EXPECT_EQ(AudioInputDevices::defaultInput(source), (AudioInputDevice{0, "uid-0", "First"}));
    source.setDefaultInput(9);  // not listed: its name cannot be read
    EXPECT_EQ(AudioInputDevices::defaultInput(source), std::nullopt);
    // With no default set in the source, there is no default input.
    source.setDefaultInput(std::nullopt);
    EXPECT_EQ(AudioInputDevices::defaultInput(source), std::nullopt);
}

TEST_F(AudioInputDevicesTest, AFailedQueryGivesAnEmptyListAndNoDefault) {
    source.setDevices({input(1, "Mic")});
    source.setDefaultInput(1);
    // Even with devices and a default present, a failing listing gives nothing instead of an
    // error.
    source.setListingFails(true);
    EXPECT_TRUE(AudioInputDevices::availableInputs(source).empty());
    EXPECT_EQ(AudioInputDevices::defaultInput(source), std::nullopt);
}

// Equality compares all three fields, the name included. The id stays the same across a rename.
TEST(AudioInputDevice, ValuesDifferingOnlyInNameAreNotEqualButShareTheirIdentity) {
    AudioInputDevice a{4, "uid", "Mic"}, b{4, "uid", "Mic (renamed)"};
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id, b.id);
}
