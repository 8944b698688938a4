#pragma once
// The error a recogniser operation ends with when its stop token was requested before a
// model prediction.
#include <stdexcept>
#include <stop_token>

namespace sonorin {

class CancellationError : public std::runtime_error {
public:
    // "The operation was cancelled."
    CancellationError();
};

// Throws CancellationError when `stop` has been requested.
void checkCancellation(const std::stop_token& stop);

}  // namespace sonorin
