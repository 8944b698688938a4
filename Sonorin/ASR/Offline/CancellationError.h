#pragma once
// The error a recogniser operation ends with when its stop token was requested before a
// model prediction.
#include "Platform/ML/PredictionCancellation.h"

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

// Runs `body` with `stop` reaching every model prediction it makes on this thread (a
// running prediction ends when it is requested); an error the body ends with once `stop`
// has been requested is CancellationError.
template <class Body>
decltype(auto) withCancellation(const std::stop_token& stop, Body&& body) {
    const platform::ml::PredictionCancellationScope cancelling(stop);
    try {
        return body();
    } catch (...) {
        if (stop.stop_requested()) throw CancellationError();
        throw;
    }
}

}  // namespace sonorin
