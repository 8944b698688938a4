/*
 * Shared helpers for both G2P models: the model folder, CPU-only loading, a CI check, Int32 row
 * arrays and a greedy argmax over the logits row of the last decoded position.
 */
#include "Sonorin/TTS/Frontend/G2PDecoding.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Sonorin/Shared/TtsCacheDirectory.h"

namespace sonorin::g2pdecoding {

namespace ml = platform::ml;

// ensure() provides the cache root; the "Models"/"kokoro" part is only appended here, not created.
std::filesystem::path modelFolder() { return TtsCacheDirectory::ensure() / "Models" / "kokoro"; }

std::shared_ptr<ml::Model> loadCpuOnly(const std::filesystem::path& path) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    return ml::Model::load(path, configuration);
}

// Only presence counts: CI set to an empty string still returns true.
bool runningInCi() { return std::getenv("CI") != nullptr; }

ml::MultiArray int32Row(std::span<const std::int32_t> values) {
    // The shape is [1, n]; an empty span gives a [1, 0] array.
    ml::MultiArray array({1, values.size()}, ml::MultiArrayDataType::int32);
    std::int32_t* out = array.data<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    return array;
}

std::optional<std::int64_t> greedyPick(const ml::MultiArray& logits, std::size_t rows) {
    const auto& shape = logits.shape();
    if (shape.empty() || rows == 0) return std::nullopt;
    const std::size_t rank = shape.size();
    std::vector<std::size_t> index(rank, 0);
    // For rank ≥ 2 the second-to-last index is rows - 1: shape [1, 5, V] with rows 5 reads [0, 4,
    // id]. For rank 1, rows must be non-zero but is otherwise ignored.
    if (rank >= 2) {
        if (shape[rank - 2] < rows) return std::nullopt;
        index[rank - 2] = rows - 1;
    }
    for (std::size_t d = 0; d + 2 < rank; ++d) {
        if (shape[d] == 0) return std::nullopt;
    }
    const std::size_t width = shape[rank - 1];
    std::int64_t best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (std::size_t id = 0; id < width; ++id) {
        index[rank - 1] = id;
        const double score = logits.value(std::span<const std::size_t>(index));
        // A strict > keeps the first id among equal scores, and comparisons with NaN are always
        // false, so NaN never wins.
        if (score > bestScore) {
            bestScore = score;
            best = static_cast<std::int64_t>(id);
        }
    }
    return best;
}

}  // namespace sonorin::g2pdecoding
