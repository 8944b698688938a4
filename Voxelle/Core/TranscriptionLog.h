#pragma once
// The log of transcription ("Transcription"), which the engines and the warmer share
// (internal).
#include "Platform/Log/Log.h"

namespace voxelle {

inline const platform::Logger& transcriptionLogger() {
    static const platform::Logger l("com.voxelle.mac", "Transcription");
    return l;
}

}  // namespace voxelle
