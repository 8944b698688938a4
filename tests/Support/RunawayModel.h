#pragma once
// A model whose prediction never ends by itself: an ML Program whose while_loop always
// goes on. Only a cancellation that reaches the prediction ends it.
#include <filesystem>
#include <memory>

#include "Platform/ML/Model.h"

namespace testsupport {

// Writes the program as "Runaway.mlmodelc" into `root` and loads it.
std::shared_ptr<platform::ml::Model> loadRunawayModel(const std::filesystem::path& root);

// One prediction of it (input "x", two floats) with `options`; returns only by throwing.
void runRunaway(const platform::ml::Model& model, const platform::ml::PredictionOptions& options = {});

}  // namespace testsupport
