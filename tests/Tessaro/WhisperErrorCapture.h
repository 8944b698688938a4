// The WhisperError a piece of test code throws.
#pragma once

#include <stdexcept>

#include "Tessaro/Transcription/WhisperError.h"

namespace {

template <class F>
tessaro::WhisperError whisperError(F&& f) {
    try {
        f();
    } catch (const tessaro::WhisperError& e) {
        return e;
    }
    throw std::runtime_error("no WhisperError");
}

}  // namespace
