/*
 * Indexes vocabulary terms in a BK-tree keyed by the grapheme keys of each term's lowercased text.
 * Construction makes the first entry of a group the node, buckets the remaining entries by their
 * Levenshtein distance to it, and recurses once per bucket. Search walks the tree with an explicit
 * stack and descends only into edges within maxDistance of the query's distance to the node.
 */
#include "Sonorin/ASR/Vocabulary/BKTree.h"

#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

struct BKTree::Entry {
    CustomVocabularyTerm term;
    std::string key;
    std::vector<std::uint64_t> characters;
};

// termCount_ counts the input terms, duplicates included.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    std::vector<Entry> entries;
    entries.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms)
        entries.push_back({term, term.textLowercased, StringUtils::graphemeKeys(term.textLowercased)});
    root_ = buildTree(std::move(entries));
}

std::unique_ptr<BKTree::Node> BKTree::buildTree(std::vector<Entry> entries) {
    if (entries.empty()) return nullptr;
    auto node = std::make_unique<Node>();
    node->term = std::move(entries.front().term);
    node->normalizedText = std::move(entries.front().key);
    node->keys = std::move(entries.front().characters);
    std::map<int, std::vector<Entry>> buckets;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Distances are measured over grapheme keys, so a character made of several code points
        // counts as one edit.
        const int d = StringUtils::levenshteinDistance(entries[i].characters, node->keys);
        buckets[d].push_back(std::move(entries[i]));
    }
    // std::map keeps the edges in ascending order, which search relies on for rbegin and
    // lower_bound.
    for (auto& [distance, bucket] : buckets) node->children.emplace(distance, buildTree(std::move(bucket)));
    return node;
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const std::vector<std::uint64_t> q = StringUtils::graphemeKeys(vocabularytext::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        // Beyond the largest edge plus the allowance no child can qualify and the node is
        // no result: the distance is needed only up to that bound.
        const int largestEdge = node->children.empty() ? 0 : node->children.rbegin()->first;
        const int bound = largestEdge + maxDistance;
        // Any result above bound is discarded, so the exact distance past the bound is never
        // needed.
        const int d = StringUtils::levenshteinDistanceAtMost(q, node->keys, bound);
        if (d > bound) continue;
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        // For example, with d = 5 and maxDistance = 2, children on edges 3 through 7 are pushed.
        const int low = std::max(0, d - maxDistance);
        const int high = d + maxDistance;
        for (auto it = node->children.lower_bound(low); it != node->children.end() && it->first <= high; ++it)
            stack.push_back(it->second.get());
    }
    return results;
}

}  // namespace sonorin
