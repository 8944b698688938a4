/*
 * Builds the shared default mel-spectrogram and audio converter from fixed settings; the
 * spectrogram's settings come from MelParameters.
 */
#include "Sonorin/Shared/ComponentDefaults.h"

namespace sonorin::ComponentDefaults {

std::unique_ptr<AudioMelSpectrogram> makeMelSpectrogram() {
    using namespace MelParameters;
    return std::make_unique<AudioMelSpectrogram>(sampleRate, nMels, nFFT, hopLength, winLength, preemph, padTo,
                                                 logFloor, logFloorMode, windowPeriodic);
}

// The format passed is standard(16000, 1), matching the stream's default rate, with no further
// option set.
AudioConverter makeAudioConverter() { return AudioConverter(AudioFormat::standard(16000, 1), false); }

}  // namespace sonorin::ComponentDefaults
