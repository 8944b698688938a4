#pragma once
// Shared pieces of the vocabulary tests: the committed tokenizer fixture, its CTC
// vocabulary, and a keyword spotter over the substitute CTC models.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonorin/ASR/Vocabulary/CtcKeywordSpotter.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "tests/Support/SubstituteCtc.h"
#include "tests/Support/TempHome.h"

namespace vocabtest {

// The folder of the committed fixture: "tokenizer.json" (300 pieces) and "expected.jsonl".
std::filesystem::path oracleDir();
const sonorin::CtcTokenizer& fixtureTokenizer();
// Its vocabulary as id -> piece, and as the text of a "vocab.json".
const sonorin::CtcVocabulary& fixtureVocabulary();
std::string fixtureVocabJson();

// Substitute CTC models with one class per fixture piece plus the blank, loaded from a
// folder of the temporary home, and a spotter over them.
struct SpotterFixture {
    explicit SpotterFixture(const std::string& prefix, testsupport::SubstituteCtcOptions options = {});
    testsupport::SubstituteCtc ctc;
    std::filesystem::path folder;
    sonorin::CtcModels models;
    sonorin::CtcKeywordSpotter spotter;
};

// Log-probabilities with `frames` rows of `classes` entries: every entry `low` except
// the listed ones (row, class, value).
struct Cell {
    int row;
    int column;
    float value;
};
sonorin::LogProbMatrix matrix(int frames, int classes, float low, const std::vector<Cell>& cells);

// Frames that speak `ids` one after the other from frame `first`, each a clear one-hot
// row (log 1 for the token, `low` elsewhere); other frames are blank.
sonorin::LogProbMatrix spoken(int frames, int classes, int blankId, int first, const std::vector<int>& ids,
                              float low = -20.0f);

}  // namespace vocabtest
