/*
 * Refines speaker clusters with VBx over PLDA-space features. refine turns the initial labels into
 * a one-hot responsibility matrix with one column per distinct label. It calls runVBx, which
 * softens that matrix and then alternates between speaker posteriors, per-frame log-likelihoods,
 * responsibilities and mixture weights until the ELBO settles. refine then reads a hard label per
 * frame by argmax. refineWithConstraints runs refine and, when the cluster count falls outside the
 * given bounds, replaces the labels with k-means on the training embeddings at the nearest bound.
 */
#include "Sonorin/Diarization/Offline/VBxClustering.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

using platform::formatNumber;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

namespace {

bool usable(double sum) { return std::isfinite(sum) && sum > 0; }

}  // namespace

VBxClustering::CoreResult VBxClustering::runVBx(const std::vector<double>& features, std::int64_t frameCount,
                                                std::int64_t dimension, const std::vector<double>& phi,
                                                std::vector<double> initialGamma, std::int64_t speakerCount,
                                                std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                                double initSmoothing) {
    // Each size must fit in int32 before it becomes an Eigen index; otherwise processingFailed is
    // thrown.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    if (frameCount > limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (speakerCount > limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (dimension > limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    const Eigen::Index T = frameCount, S = speakerCount, D = dimension;
    const double uniform = 1.0 / static_cast<double>(S);

    // gamma is a row-major T×S view over initialGamma's own storage, so every update below writes
    // into the vector that is returned at the end.
    Eigen::Map<RowMatrix> gamma(initialGamma.data(), T, S);
    // A non-negative smoothing applies a per-frame softmax of initSmoothing × row, subtracting the
    // row maximum for stability. For example, a one-hot [1, 0] row with smoothing 7 becomes about
    // [0.99909, 0.00091], and an all-zero row becomes uniform.
    if (initSmoothing >= 0) {
        for (Eigen::Index t = 0; t < T; ++t) {
            auto row = gamma.row(t);
            const double m = (initSmoothing * row).maxCoeff();
            double sum = 0;
            for (Eigen::Index s = 0; s < S; ++s) {
                row(s) = std::exp(initSmoothing * row(s) - m);
                sum += row(s);
            }
            // A row sum that is not finite or not positive resets the row to uniform instead of
            // dividing by it.
            if (usable(sum))
                row /= sum;
            else
                row.setConstant(uniform);
        }
    }
    // This normalization makes every row sum to 1 even when smoothing is skipped because
    // initSmoothing is negative.
    for (Eigen::Index t = 0; t < T; ++t) {
        auto row = gamma.row(t);
        const double sum = row.sum();
        if (usable(sum))
            row /= sum;
        else
            row.setConstant(uniform);
    }
    Eigen::VectorXd pi = Eigen::VectorXd::Constant(S, uniform);

    Eigen::VectorXd phiSafe(D);
    // phi is floored at 1e-12 so its square root and the invL denominators stay positive.
    for (Eigen::Index d = 0; d < D; ++d) phiSafe(d) = std::max(phi[static_cast<std::size_t>(d)], 1e-12);
    const Eigen::VectorXd V = phiSafe.cwiseSqrt();
    const Eigen::Map<const RowMatrix> X(features.data(), T, D);
    const RowMatrix rho = X * V.asDiagonal();
    // G holds one log-Gaussian constant per frame: −0.5 × (‖x‖² + D·ln 2π).
    const Eigen::VectorXd G =
        -0.5 * (X.rowwise().squaredNorm().array() + static_cast<double>(D) * 1.8378770664093453).matrix();

    const double ratio = Fa / Fb;
    RowMatrix invL(S, D), alpha(S, D), logP(T, S);
    std::vector<double> elbos;
    elbos.reserve(static_cast<std::size_t>(std::max<std::int64_t>(maxIterations, 1)));
    for (std::int64_t k = 0; k < maxIterations; ++k) {
        // N(s) is the soft frame count of speaker s, the column sum of gamma.
        const Eigen::VectorXd N = gamma.transpose() * Eigen::VectorXd::Ones(T);
        for (Eigen::Index s = 0; s < S; ++s)
            for (Eigen::Index d = 0; d < D; ++d) {
                // invL(s, d) = 1 / (1 + (Fa/Fb)·N(s)·phi(d)); a denominator at or below 1e-12 maps
                // to 1e12.
                const double denominator = 1 + ratio * N(s) * phiSafe(d);
                invL(s, d) = denominator <= 1e-12 ? 1e12 : 1 / denominator;
            }
        alpha = ratio * invL.cwiseProduct(gamma.transpose() * rho);
        logP = rho * alpha.transpose();
        // quadratic(s) = Σ_d (invL(s, d) + alpha(s, d)²)·phi(d), which enters each frame's
        // log-likelihood for speaker s.
        const Eigen::VectorXd quadratic = (invL + alpha.cwiseAbs2()) * phiSafe;  // S
        for (Eigen::Index t = 0; t < T; ++t)
            for (Eigen::Index s = 0; s < S; ++s) logP(t, s) = Fa * (logP(t, s) - 0.5 * quadratic(s) + G(t));
        Eigen::VectorXd logPi(S);
        // Weights are floored at 1e-8 before the log, so a speaker with no weight gets a very low
        // prior rather than minus infinity.
        for (Eigen::Index s = 0; s < S; ++s) logPi(s) = std::log(std::max(pi(s), 1e-8));

        double total = 0;
        // A per-frame log-sum-exp turns logP + logPi into normalized responsibilities. Its log
        // normalizer accumulates into total, and a degenerate frame becomes uniform and adds only
        // its maximum.
        for (Eigen::Index t = 0; t < T; ++t) {
            auto row = gamma.row(t);
            double m = -std::numeric_limits<double>::infinity();
            for (Eigen::Index s = 0; s < S; ++s) m = std::max(m, logP(t, s) + logPi(s));
            double R = 0;
            for (Eigen::Index s = 0; s < S; ++s) {
                row(s) = std::exp(logP(t, s) + logPi(s) - m);
                R += row(s);
            }
            if (usable(R)) {
                row /= R;
                total += m + std::log(R);
            } else {
                row.setConstant(uniform);
                total += m;
            }
        }
        // The mixture weights are re-estimated from the new responsibilities' column sums, or
        // reset to uniform when the sum is unusable.
        pi = gamma.transpose() * Eigen::VectorXd::Ones(T);
        const double piSum = pi.sum();
        if (usable(piSum))
            pi /= piSum;
        else
            pi.setConstant(uniform);

        // ELBO = total + (Fb/2)·(Σ log invL − Σ invL − Σ alpha² + D·S).
        const double elbo = total + (Fb / 2) * (invL.array().log().sum() - invL.sum() - alpha.cwiseAbs2().sum() +
                                                static_cast<double>(D * S));
        elbos.push_back(elbo);
        // The loop stops once two successive ELBOs differ by less than epsilon. With maxIterations
        // ≤ 0 it never runs, which returns the normalized start, uniform weights and no ELBOs.
        if (k > 0 && std::abs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
    }
    return {std::move(initialGamma), std::vector<double>(pi.data(), pi.data() + pi.size()), std::move(elbos)};
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    VBxOutput output;
    if (rhoFeatures.empty()) return output;
    const auto D = static_cast<std::int64_t>(rhoFeatures.front().size());
    // D is taken from the first row; a zero-length first row logs an error and yields an empty
    // output.
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return output;
    }
    auto interval = signposter.beginInterval("VBx Clustering Algorithm");
    std::vector<double> phi = psi;
    // A psi of the wrong length is replaced by ones, so every dimension gets the same weight.
    if (static_cast<std::int64_t>(phi.size()) != D) {
        logger.warning("PLDA psi dimension (" + formatNumber(phi.size()) + ") mismatches rho dimension (" +
                       formatNumber(D) + "); falling back to identity");
        phi.assign(static_cast<std::size_t>(D), 1.0);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t label : initialClusters) ++histogram[label];
    // S is the number of distinct labels and at least 1. Labels are later clamped into [0, S − 1],
    // so labels {0, 5} give S = 2 and label 5 lands in column 1.
    const std::int64_t S = std::max<std::int64_t>(static_cast<std::int64_t>(histogram.size()), 1);
    std::string counts;
    for (const auto& [label, count] : histogram)
        counts += (counts.empty() ? "" : ", ") + formatNumber(label) + ": " + formatNumber(count);
    logger.debug("VBx warm start clusters: " + formatNumber(S) + " histogram: [" + counts + "]");

    const auto T = static_cast<std::int64_t>(rhoFeatures.size());
    // Features are packed into a T×D row-major buffer: shorter rows are zero-padded and longer
    // ones are truncated.
    std::vector<double> X(static_cast<std::size_t>(T * D), 0.0);
    for (std::int64_t t = 0; t < T; ++t) {
        const auto& v = rhoFeatures[static_cast<std::size_t>(t)];
        std::copy_n(v.begin(), std::min<std::size_t>(v.size(), static_cast<std::size_t>(D)), X.begin() + t * D);
    }
    std::vector<double> gamma0(static_cast<std::size_t>(T * S), 0.0);
    // Without initial labels, S is 1 and every frame starts fully on that one speaker.
    if (initialClusters.empty()) {
        std::fill(gamma0.begin(), gamma0.end(), 1.0 / static_cast<double>(S));
    } else {
        // Frames beyond the label list keep all-zero rows, which runVBx's smoothing turns into
        // uniform rows.
        for (std::int64_t t = 0; t < T && t < static_cast<std::int64_t>(initialClusters.size()); ++t)
            gamma0[t * S + std::min(std::max<std::int64_t>(initialClusters[t], 0), S - 1)] = 1.0;
    }

    CoreResult core;
    try {
        // runVBx takes gamma0 by copy, so gamma0 stays intact for the fallback below.
        core = runVBx(X, T, D, phi, gamma0, S, config.vbx.maxIterations, config.vbx.convergenceTolerance,
                      config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // On any exception the one-hot start and uniform weights are used as the result, with no
        // ELBOs.
        core = {gamma0, std::vector<double>(static_cast<std::size_t>(S), 1.0 / static_cast<double>(S)), {}};
    }

    std::vector<std::int64_t> labels;
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<double> row(core.gamma.begin() + t * S, core.gamma.begin() + (t + 1) * S);
        std::int64_t best = 0;
        // This is an argmax over each row, with ties going to the lowest speaker index.
        for (std::int64_t s = 1; s < S; ++s)
            if (row[s] > row[best]) best = s;
        labels.push_back(best);
        output.gamma.push_back(std::move(row));
    }
    if (!core.pi.empty()) {
        const auto [lo, hi] = std::minmax_element(core.pi.begin(), core.pi.end());
        logger.debug("VBx mixture weights – min: " + formatNumber(*lo) + ", max: " + formatNumber(*hi) +
                     ", count: " + formatNumber(S));
    } else {
        logger.debug("VBx mixture weights unavailable");
    }
    interval.end();
    output.pi = std::move(core.pi);
    output.hardClusters = {std::move(labels)};
    // numClusters is S, the warm-start label count, even when some columns end up with no frame as
    // their argmax.
    output.numClusters = S;
    output.elbos = std::move(core.elbos);
    return output;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = refine(rhoFeatures, initialClusters);
    const std::int64_t K = output.numClusters;
    // The VBx output is returned unchanged when there are no constraints or when S lies within the
    // bounds.
    if (!constraints || (constraints->minSpeakers <= K && K <= constraints->maxSpeakers)) return output;
    // The target is the nearest violated bound; for example, K = 1 with minimum 2 gives 2, and K =
    // 6 with maximum 4 gives 4.
    const std::int64_t target = K < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger.info("Speaker count " + formatNumber(K) + " outside bounds [" + formatNumber(constraints->minSpeakers) +
                ", " + formatNumber(constraints->maxSpeakers) + "]; re-clustering to " + formatNumber(target));
    // The k-means labels come from the training embeddings rather than from the rho features,
    // while gamma, pi and the ELBOs still describe the VBx run.
    auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, std::nullopt);
    output.hardClusters = {std::move(kmeans.clusters)};
    output.centroids = std::move(kmeans.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    // originalClusterCount keeps the VBx count so callers can see that the count was adjusted.
    output.originalClusterCount = K;
    return output;
}

}  // namespace sonorin
