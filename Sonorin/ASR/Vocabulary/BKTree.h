#pragma once
// Vocabulary terms indexed by the edit distance of their lowercased text, so that the
// terms within a few character edits of a word are found without comparing the word
// with every term.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"

namespace sonorin {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the term's lowercased text
        int distance = 0;            // to the lowercased query, in characters
    };

    // The first term is the root; terms with equal keys are all kept (edge 0).
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms = {});

    // Every term whose key lies within maxDistance character edits of the lowercased
    // query, each once, in visiting order. A negative maxDistance finds nothing.
    std::vector<SearchResult> search(const std::string& query, int maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    int count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::uint64_t> keys;  // characters of normalizedText
        std::map<int, std::unique_ptr<Node>> children;
    };
    struct Entry;
    static std::unique_ptr<Node> buildTree(std::vector<Entry> entries);

    std::shared_ptr<const Node> root_;
    int termCount_ = 0;
};

}  // namespace sonorin
