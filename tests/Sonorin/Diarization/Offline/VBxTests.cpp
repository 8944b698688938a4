/*
 * Checks VBxClustering::refine and refineWithConstraints. The first test replays cases from a
 * fixture text file. Each case gives sizes, clustering and VBx settings, psi, the rho matrix,
 * initial hard labels, and the expected responsibilities (gamma), priors (pi) and ELBO series, and
 * the output must match them to about 1e-9. The second test covers empty input, sparse label
 * values, missing labels and a psi whose length disagrees with rho, partly through captured log
 * lines. The third checks that cluster counts outside the resolved speaker-count bounds are
 * reclustered to the nearest allowed count.
 */
#include "Sonorin/Diarization/Offline/VBxClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "tests/Support/LogCapture.h"

namespace sonorin {
namespace {

using Vectors = std::vector<std::vector<double>>;

// Reads one section word and then n numbers. A word other than tag is reported as a non-fatal
// failure, but the n numbers are still read, so the rest of the case keeps its place in the
// stream.
std::vector<double> readValues(std::istream& in, const char* tag, std::size_t n) {
    std::string word;
    in >> word;
    EXPECT_EQ(word, tag);
    std::vector<double> values(n);
    for (double& v : values) in >> v;
    return values;
}

TEST(VBx, MatchesTheNumpyTranscription) {
    std::ifstream in(std::string(VX_OFFLINE_FIXTURES) + "/vbx.txt");
    ASSERT_TRUE(in);
    std::string word;
    int cases = 0;
    // Cases follow one another while the next word is "case". Any other word, or the end of the
    // stream, stops the loop, and the final count check catches a fixture that ended early.
    while (in >> word && word == "case") {
        std::string name;
        std::size_t T, D, S;
        // A fresh instance is made for each case, so settings read for one case do not carry into
        // the next. The header order is name, T rows, D dimensions, S clusters, then warm-start Fa
        // and Fb, the iteration cap and the convergence tolerance.
        VBxClustering vbx;
        in >> name >> T >> D >> S >> vbx.config.clustering.warmStartFa >> vbx.config.clustering.warmStartFb >>
            vbx.config.vbx.maxIterations >> vbx.config.vbx.convergenceTolerance;
        vbx.psi = readValues(in, "psi", D);
        // rho is T rows of D values. Only the psi and pi section words pass through readValues.
        // The words before labels, gamma and the ELBO list, and the one after that list, are read
        // into word and dropped unchecked.
        Vectors rho(T, std::vector<double>(D));
        for (auto& row : rho)
            for (double& v : row) in >> v;
        in >> word;
        std::vector<std::int64_t> labels(T);
        for (auto& l : labels) in >> l;
        in >> word;
        Vectors gamma(T, std::vector<double>(S));
        for (auto& row : gamma)
            for (double& v : row) in >> v;
        std::vector<double> pi = readValues(in, "pi", S);
        in >> word;
        // The ELBO count is read from the file rather than derived from maxIterations, so a case
        // may stop before the cap.
        std::size_t count;
        in >> count;
        std::vector<double> elbos(count);
        for (double& v : elbos) in >> v;
        in >> word;

        VBxOutput out = vbx.refine(rho, labels);
        ASSERT_EQ(out.numClusters, static_cast<std::int64_t>(S)) << name;
        ASSERT_EQ(out.gamma.size(), T) << name;
        for (std::size_t t = 0; t < T; ++t)
            for (std::size_t s = 0; s < S; ++s) EXPECT_NEAR(out.gamma[t][s], gamma[t][s], 1e-9) << name;
        ASSERT_EQ(out.pi.size(), S) << name;
        for (std::size_t s = 0; s < S; ++s) EXPECT_NEAR(out.pi[s], pi[s], 1e-9) << name;
        ASSERT_EQ(out.elbos.size(), elbos.size()) << name;
        for (std::size_t k = 0; k < elbos.size(); ++k)
            EXPECT_NEAR(out.elbos[k], elbos[k], 1e-9 * std::max(1.0, std::abs(elbos[k]))) << name;
        // In these cases plain refine yields one row of hard cluster assignments and reports no
        // count adjustment.
        ASSERT_EQ(out.hardClusters.size(), 1u);
        EXPECT_FALSE(out.wasAdjusted);
        ++cases;
    }
    EXPECT_EQ(cases, 3);
}

TEST(VBx, EdgeCases) {
    // Captures log output from here on, so messages can be checked with contains.
    testsupport::LogCapture log;
    VBxClustering vbx;
    vbx.psi = std::vector<double>(2, 1.0);
    // Both an empty matrix and two rows of length zero return zero clusters, and the empty-feature
    // message must appear in the log.
    EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);
    VBxOutput empty = vbx.refine({{}, {}}, {0, 0});
    EXPECT_EQ(empty.numClusters, 0);
    EXPECT_TRUE(log.contains("VBx received empty feature vectors"));

    // Labels [0, 5]: two speakers, the second embedding's one in column 1.
    const Vectors rho = {{1, 0}, {0, 1}};
    // With the iteration cap at zero, no ELBO is recorded, so gamma and pi show the initialization
    // from the labels alone.
    vbx.config.vbx.maxIterations = 0;
    VBxOutput spread = vbx.refine(rho, {0, 5});
    EXPECT_EQ(spread.numClusters, 2);
    EXPECT_TRUE(spread.elbos.empty());
    EXPECT_EQ(spread.pi, (std::vector<double>{0.5, 0.5}));
    // The expected responsibility is a two-way softmax whose labelled entry sits 7 above the
    // other: e^7 / (e^7 + 1) is about 0.99909.
    const double high = std::exp(7.0) / (std::exp(7.0) + 1);
    EXPECT_NEAR(spread.gamma[0][0], high, 1e-15);
    EXPECT_NEAR(spread.gamma[1][1], high, 1e-15);
    // The hard assignments come back as 0 and 1, not 0 and 5, so label values are renumbered
    // densely.
    EXPECT_EQ(spread.hardClusters[0], (std::vector<std::int64_t>{0, 1}));

    // No labels: one speaker from uniform responsibilities.
    vbx.config.vbx.maxIterations = 20;
    // Without labels the result has one cluster whose responsibility and prior are exactly 1, even
    // with 20 iterations allowed.
    VBxOutput none = vbx.refine(rho, {});
    EXPECT_EQ(none.numClusters, 1);
    EXPECT_EQ(none.gamma[0], std::vector<double>{1.0});
    EXPECT_EQ(none.pi, std::vector<double>{1.0});
    EXPECT_EQ(none.elbos.size(), 2u);  // the second iteration changes nothing

    // psi of another length falls back to unit variances.
    log.clear();
    // A 64-value psi is paired with 128-dimensional rho. The returned output is ignored; only the
    // warning is checked, and it names both sizes.
    vbx.psi = std::vector<double>(64, 2.0);
    vbx.refine({std::vector<double>(128, 0.1)}, {0});
    EXPECT_TRUE(log.contains("PLDA psi dimension (64) mismatches rho dimension (128); falling back to identity"));
}

TEST(VBx, ConstraintsReclusterToTheNearestAllowedCount) {
    VBxClustering vbx;
    vbx.psi = std::vector<double>(2, 1.0);
    Vectors rho, embeddings;
    // Twelve points evenly spaced on the unit circle form rho. The embeddings repeat them with a
    // third coordinate of 0.1 × i, so every embedding is distinct.
    for (int i = 0; i < 12; ++i) {
        const double a = 2 * M_PI * i / 12;
        rho.push_back({std::cos(a), std::sin(a)});
        embeddings.push_back({std::cos(a), std::sin(a), 0.1 * i});
    }
    // Three starting labelings: all in one cluster, i mod 6 (six clusters) and i mod 3 (three
    // clusters).
    std::vector<std::int64_t> one(12, 0), six, three;
    for (int i = 0; i < 12; ++i) {
        six.push_back(i % 6);
        three.push_back(i % 3);
    }
    const auto bounds = SpeakerCountConstraints::resolve(12, std::nullopt, 2, 4);
    // The expected results show that the resolved bounds admit 3 clusters but not 1 or 6. A count
    // below the range moves up to 2, a count above moves down to 4, and only those moves set
    // wasAdjusted.
    struct Case {
        const std::vector<std::int64_t>* labels;
        std::int64_t clusters;
        bool adjusted;
    } cases[] = {{&one, 2, true}, {&six, 4, true}, {&three, 3, false}};
    for (const Case& c : cases) {
        VBxOutput out = vbx.refineWithConstraints(rho, embeddings, *c.labels, bounds);
        EXPECT_EQ(out.numClusters, c.clusters);
        EXPECT_EQ(out.wasAdjusted, c.adjusted);
        if (c.adjusted) {
            // originalClusterCount keeps the count before adjustment: 1 for the single-cluster
            // labels and 6 for i mod 6.
            EXPECT_EQ(out.originalClusterCount, static_cast<std::int64_t>(c.labels == &one ? 1 : 6));
            EXPECT_EQ(out.centroids.size(), static_cast<std::size_t>(c.clusters));
            EXPECT_EQ(out.hardClusters[0].size(), 12u);
        }
    }
}

}  // namespace
}  // namespace sonorin
