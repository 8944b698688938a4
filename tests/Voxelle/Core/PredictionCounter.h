#pragma once
// Counts the predictions of one registered substitute model: the model registered under
// `name` is replaced by the same model with a counter in front of it. Install it before
// the model is loaded.
#include <atomic>
#include <memory>
#include <string>

#include "Platform/Testing/SubstituteModels.h"

namespace dictationtest {

inline std::shared_ptr<std::atomic<int>> countPredictions(const std::string& name) {
    using namespace platform::ml;
    auto count = std::make_shared<std::atomic<int>>(0);
    auto& registry = SubstituteModelRegistry::shared();
    const auto inner = registry.factory(name);
    if (!inner) return count;
    registry.add(name, SubstituteModelFactory([inner = *inner, count](const ModelConfiguration& configuration) {
                     SubstituteModel model = inner(configuration);
                     model.predict = [predict = model.predict, count](const FeatureProvider& in,
                                                                      const StateBuffers* state) {
                         ++*count;
                         return predict(in, state);
                     };
                     return model;
                 }));
    return count;
}

}  // namespace dictationtest
