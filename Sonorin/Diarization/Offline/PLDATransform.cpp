/*
 * Projects speaker embeddings through the PLDA rho model. The public transform checks every
 * length, runs a best-effort warm-up, then cuts the input into slices of at most maxBatchSize and
 * hands each to transformBatch, appending the rows in input order. transformBatch packs a slice
 * into one aligned float32 array, runs the model and cuts its "rho" output into rows of
 * rhoDimension. score compares two such rows by cosine similarity.
 */
#include "Sonorin/Diarization/Offline/PLDATransform.h"

#include <cmath>
#include <string>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizationError.h"
#include "Sonorin/Diarization/Offline/OfflineUtilities.h"
#include "Sonorin/Shared/FeatureProviders.h"

namespace sonorin {

namespace ml = platform::ml;
using platform::formatNumber;

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    std::vector<std::vector<double>> rows;
    if (embeddings.empty()) return rows;
    // Every embedding is checked before the warm-up or any model run, so a single bad length fails
    // the whole call with no partial output.
    for (const auto& e : embeddings)
        if (e.size() != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration("Expected " + formatNumber(embeddingDimension) +
                                                                "-dim embeddings, got " + formatNumber(e.size()));
    // Warm-up failures are only logged at debug level; a real model problem still surfaces from
    // the batch runs below.
    try {
        performWarmup();
    } catch (const std::exception& e) {
        logger.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
    }
    rows.reserve(embeddings.size());
    const std::span<const std::vector<float>> all(embeddings);
    // Slices start at 0, 32, 64, …; for example, 70 embeddings give slices of 32, 32 and 6.
    for (std::size_t start = 0; start < all.size(); start += maxBatchSize) {
        // Cancellation is checked before each slice, so rows from earlier slices are dropped when
        // the call throws.
        checkCancellation(stop);
        auto part = withCancellation(stop, [&] { return transformBatch(all.subspan(start, std::min(maxBatchSize, all.size() - start))); });
        for (auto& row : part) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
    if (embedding.size() != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration("Expected " + formatNumber(embeddingDimension) +
                                                            "-dim embedding, got " + formatNumber(embedding.size()));
    // The single-embedding form reuses the batch path with a one-element input; the empty check
    // only guards front().
    auto rows = transform(std::vector<std::vector<float>>{embedding}, std::move(stop));
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
    // A wrong length returns 0 rather than throwing, so a malformed projection scores as
    // unrelated.
    if (a.size() != rhoDimension || b.size() != a.size()) return 0;
    const auto [dot, norms] = dotAndNormProduct(a.data(), b.data(), a.size());
    // A zero norm gives 0 instead of dividing by zero.
    return norms > 0 ? dot / norms : 0;
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> embeddings) const {
    std::vector<std::vector<double>> rows;
    if (embeddings.empty()) return rows;
    // Direct callers get no slicing, so more than 32 rows is rejected here.
    if (embeddings.size() > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + formatNumber(maxBatchSize) +
                                                        ", got " + formatNumber(embeddings.size()));
    const std::size_t n = embeddings.size();
    ml::MultiArray input = memoryOptimizer->createAlignedArray({n, embeddingDimension}, ml::MultiArrayDataType::float32);
    float* data = input.data<float>();
    // Rows are placed by the array's own row stride rather than by embeddingDimension, so any row
    // padding in the aligned allocation is respected.
    const std::size_t rowStride = input.strides()[0];
    for (std::size_t k = 0; k < n; ++k) {
        const auto& e = embeddings[k];
        // The copy is clamped to 256 values, because this method does not itself check the
        // lengths.
        std::copy(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(std::min(e.size(), embeddingDimension)),
                  data + k * rowStride);
    }
    ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{"embeddings", ml::FeatureValue(input)}});
    const ml::DictionaryFeatureProvider output = pldaRhoModel->prediction(provider);
    auto value = output.featureValue("rho");
    const ml::MultiArray* rho = value ? value->multiArrayValue() : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // At least n × 128 values are required (4096 for a full batch of 32); any values beyond that
    // are ignored.
    if (rho->count() < n * rhoDimension)
        throw OfflineDiarizationError::processingFailed("PldaRho model produced " + formatNumber(rho->count()) +
                                                        " values for " + formatNumber(n) + " embeddings");
    // Row k takes values k × 128 up to, but not including, (k + 1) × 128 of the flattened output.
    const std::vector<float> values = rho->toVector<float>();
    rows.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(k * rhoDimension),
                          values.begin() + static_cast<std::ptrdiff_t>((k + 1) * rhoDimension));
    return rows;
}

void PLDATransform::performWarmup() const {
    // The pooled buffer is keyed by the dimension so repeated warm-ups reuse it. It is zeroed
    // because a pooled buffer may still hold earlier data, and the prediction result is discarded.
    ml::MultiArray warm = memoryOptimizer->getPooledBuffer("offline_plda_warmup_embedding_" +
                                                               formatNumber(embeddingDimension),
                                                           {1, embeddingDimension}, ml::MultiArrayDataType::float32);
    warm.zeroStorage();
    ZeroCopyDiarizerFeatureProvider provider(ml::FeatureMap{{"embeddings", ml::FeatureValue(warm)}});
    (void)pldaRhoModel->prediction(provider);
}

}  // namespace sonorin
