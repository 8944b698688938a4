#pragma once
// Projection of 256-value speaker embeddings into the 128-value PLDA space ("rho") with
// the PLDA model, in batches of at most 32; it carries the PLDA diagonal for VBx.
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/Shared/ANEMemory.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

struct PLDATransform {
    static constexpr std::size_t embeddingDimension = 256;
    static constexpr std::size_t rhoDimension = 128;
    static constexpr std::size_t maxBatchSize = 32;

    std::shared_ptr<platform::ml::Model> pldaRhoModel;
    std::vector<double> psi;  // across-speaker variance per latent dimension
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
    AppLogger logger{"OfflinePLDA"};

    PLDATransform(std::shared_ptr<platform::ml::Model> model, std::vector<double> psiValues)
        : pldaRhoModel(std::move(model)), psi(std::move(psiValues)) {}

    // One projection per embedding, in order. Throws OfflineDiarizationError
    // invalidConfiguration for an embedding of another length than 256 (before any model
    // run), CancellationError when `stop` is requested before a slice, and the model's
    // errors unchanged. A failed warm-up is logged and does not fail the call.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;
    // Cosine similarity of two projections; 0 for lengths other than 128 or unequal ones.
    double score(const std::vector<double>& a, const std::vector<double>& b) const;

    // One model run over at most 32 embeddings of 256 values.
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> embeddings) const;
    void performWarmup() const;
};

}  // namespace sonorin
