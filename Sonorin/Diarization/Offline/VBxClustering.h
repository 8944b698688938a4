#pragma once
// VBx: variational-Bayes refinement of the agglomerative clusters in the PLDA latent
// space, with re-clustering by k-means when the speaker count leaves its bounds.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Log/Log.h"
#include "Sonorin/Diarization/Offline/Clustering.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerConfig.h"
#include "Sonorin/Diarization/Offline/OfflineDiarizerTypes.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

struct VBxClustering {
    OfflineDiarizerConfig config;
    // The diagonal of the across-speaker covariance in the latent space (the PLDA psi).
    std::vector<double> psi;
    AppLogger logger{"OfflineVBx"};
    platform::Signposter signposter = diarizationSignposter();

    struct CoreResult {
        std::vector<double> gamma;  // T × S, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    // Never throw.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<std::int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;

    // The core; throws ASRError::processingFailed when a size exceeds 32 bits.
    static CoreResult runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                             const std::vector<double>& phi, std::vector<double> initialGamma,
                             std::int64_t speakerCount, std::int64_t maxIterations, double epsilon, double Fa,
                             double Fb, double initSmoothing);
};

}  // namespace sonorin
