/*
 * Checks that PortAudioOutput::play throws AudioFileError both for a path that does not exist and
 * for a file whose bytes are plain text rather than audio.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioOutput.h"
#include "tests/Support/TempHome.h"

TEST(PortAudioOutputTest, AFileThatCannotBeReadFailsBeforeAnyDeviceIsTouched) {
    testsupport::TempHome home;
    platform::PortAudioOutput output;
    EXPECT_THROW(output.play(home.path() / "missing.wav"), platform::AudioFileError);
    testsupport::writeFile(home.path() / "noise.wav", "not audio");
    EXPECT_THROW(output.play(home.path() / "noise.wav"), platform::AudioFileError);
}
