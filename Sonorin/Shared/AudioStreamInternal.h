#pragma once
// The sizes an audio stream derives, for the toolkit's own checks and its tests; not
// part of the stream's interface.
#include "Sonorin/Shared/AudioStream.h"

namespace sonorin::internal {

struct AudioStreamInspector {
    // Samples the stream's buffer holds, fixed when the stream is made.
    static int bufferCapacity(const AudioStream& stream) { return static_cast<int>(stream.buffer_.size()); }
};

}  // namespace sonorin::internal
