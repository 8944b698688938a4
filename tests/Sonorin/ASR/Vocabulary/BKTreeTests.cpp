/*
 * Checks that a tree built from vocabulary terms returns every term within a given edit distance
 * of a query, paired with that distance. Case is ignored, distance counts characters rather than
 * bytes, and canonically equivalent Unicode spellings compare equal. One test covers empty trees,
 * duplicate keys, negative limits and accents. The other builds a tree from random words and
 * compares each search with a direct Levenshtein measurement of every term.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "Sonorin/ASR/Vocabulary/BKTree.h"
#include "Sonorin/Shared/StringUtils.h"

namespace {

using namespace sonorin;

// Makes one term from each string through the term's single-argument constructor.
std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

// Results go into a multiset of (text, distance) pairs, so result order does not matter but
// duplicate terms still count twice.
std::multiset<std::pair<std::string, int>> found(const BKTree& tree, const std::string& query, int k) {
    std::multiset<std::pair<std::string, int>> out;
    for (const auto& r : tree.search(query, k)) out.insert({r.term.text, r.distance});
    return out;
}

TEST(BKTreeTest, EdgeCases) {
    const BKTree empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 5).empty());

    const BKTree tree(terms({"Kubernetes", "kubernetes", "Docker", "Caf\u00E9", "cafe\u0301s"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 5);
    using F = std::multiset<std::pair<std::string, int>>;
    // Equal keys are both kept and both found, at the same distance.
    EXPECT_EQ(found(tree, "KUBERNETES", 0), (F{{"Kubernetes", 0}, {"kubernetes", 0}}));
    EXPECT_EQ(found(tree, "kubernetis", 1), (F{{"Kubernetes", 1}, {"kubernetes", 1}}));
    EXPECT_TRUE(found(tree, "kubernetis", 0).empty());
    // A negative limit finds nothing, even though "Docker" matches "docker" once case is ignored.
    EXPECT_TRUE(tree.search("docker", -1).empty());
    // Characters, not bytes, and canonically equivalent spellings are equal.
    EXPECT_EQ(found(tree, "cafe", 1), (F{{"Caf\u00E9", 1}}));
    EXPECT_EQ(found(tree, "cafe", 2), (F{{"Caf\u00E9", 1}, {"cafe\u0301s", 2}}));
    EXPECT_EQ(found(tree, "caf\u00E9", 0), (F{{"Caf\u00E9", 0}}));
    EXPECT_EQ(found(tree, "caf\u00E9s", 0), (F{{"cafe\u0301s", 0}}));
    const auto results = tree.search("Docker", 0);
    ASSERT_EQ(results.size(), 1u);
    // The result also carries the term's normalized, lower-cased text.
    EXPECT_EQ(results[0].normalizedText, "docker");
}

// Pruning never loses a term: the same set as measuring every term.
TEST(BKTreeTest, FindsExactlyTheTermsWithinTheDistance) {
    // The fixed seed gives the same 300 words and 40 queries on every run; six letters and lengths
    // 2 to 7 give many close neighbours.
    std::mt19937 random(7);
    const std::string letters = "abcdeo";
    auto word = [&] {
        std::string w;
        const int n = 2 + static_cast<int>(random() % 6);
        for (int i = 0; i < n; ++i) w += letters[random() % letters.size()];
        return w;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(word());
    const BKTree tree(terms(texts));
    for (int q = 0; q < 40; ++q) {
        const std::string query = word();
        for (int k : {0, 1, 2, 3}) {
            std::multiset<std::pair<std::string, int>> expected;
            for (const auto& t : texts) {
                // The reference distance is taken on the raw strings; this matches the tree only
                // because every word is lower-case ASCII.
                const int d = StringUtils::levenshteinDistance(query, t);
                if (d <= k) expected.insert({t, d});
            }
            EXPECT_EQ(found(tree, query, k), expected) << query << " " << k;
        }
    }
}

}  // namespace
