#pragma once
// A prediction of one of the recogniser's models that its stop token ends: before it
// starts or while it runs (between ops, at each turn of a model's loop, and in any
// prediction made on this thread meanwhile), as CancellationError.
#include "Platform/ML/Model.h"
#include "Tessaro/Transcription/WhisperError.h"

#include <stop_token>

namespace tessaro {

inline platform::ml::DictionaryFeatureProvider cancellablePrediction(const platform::ml::Model& model,
                                                                     const platform::ml::FeatureProvider& inputs,
                                                                     const std::stop_token& stop) {
    platform::ml::PredictionOptions options;
    options.cancellation = stop;
    const platform::ml::PredictionCancellationScope cancelling(stop);
    try {
        return model.prediction(inputs, options);
    } catch (const platform::ml::ModelError&) {
        if (stop.stop_requested()) throw CancellationError();
        throw;
    }
}

}  // namespace tessaro
