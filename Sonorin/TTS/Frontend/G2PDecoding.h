#pragma once
// What the two grapheme-to-phoneme models share (internal): their folder, the CPU-only
// load, the "CI" rule, Int32 input arrays and the greedy pick over the last logits row.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "Platform/ML/Model.h"

namespace sonorin::g2pdecoding {

// The cache root's "Models"/"kokoro" (the root is created when missing).
std::filesystem::path modelFolder();
// Loads a compiled model folder on the CPU only.
std::shared_ptr<platform::ml::Model> loadCpuOnly(const std::filesystem::path& path);
// True when the environment holds "CI", whatever its value.
bool runningInCi();
// An Int32 array of shape [1, values.size()].
platform::ml::MultiArray int32Row(std::span<const std::int32_t> values);
// The greedy choice over the row [0, rows - 1, 0 ... V - 1] of `logits` (`rows` = the
// decoder's sequence length): the lowest id of the strictly greatest score, NaN never
// chosen, 0 for V = 0. A rank-1 array is the row itself; leading dimensions are read at 0.
// None when the array has no dimension or too few rows for `rows`.
std::optional<std::int64_t> greedyPick(const platform::ml::MultiArray& logits, std::size_t rows);

}  // namespace sonorin::g2pdecoding
