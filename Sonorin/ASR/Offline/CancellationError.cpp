/*
 * Gives the cancellation error its fixed message; checkCancellation throws it as soon as a stop
 * has been requested.
 */
#include "Sonorin/ASR/Offline/CancellationError.h"

namespace sonorin {

CancellationError::CancellationError() : std::runtime_error("The operation was cancelled.") {}

void checkCancellation(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace sonorin
