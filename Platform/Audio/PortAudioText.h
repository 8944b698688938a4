#pragma once
// PortAudio's text for one of its error codes (playback and capture quote it).
#include <portaudio.h>

#include <string>

namespace platform {

inline std::string portAudioErrorText(PaError error) {
    const char* text = Pa_GetErrorText(error);
    return text ? std::string(text) : std::string("PortAudio error ") + std::to_string(error);
}

}  // namespace platform
