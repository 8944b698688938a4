/*
 * Gives the vocabulary tests the committed tokenizer fixture, its id-to-piece vocabulary, and
 * substitute CTC models built to match it. The tokenizer and the vocabulary are function-local
 * statics built on first use, so all tests share a single load. The vocabulary is derived from the
 * tokenizer, and the vocab JSON from the vocabulary. SpotterFixture writes substitute models plus
 * that JSON to a temporary folder and loads them back. matrix and spoken build log-probability
 * frames to feed a spotter.
 */
#include "tests/Sonorin/ASR/Vocabulary/VocabularyTestSupport.h"

#include <nlohmann/json.hpp>

namespace vocabtest {

namespace fs = std::filesystem;

fs::path oracleDir() { return VX_VOCABULARY_ORACLE_DIR; }

const sonorin::CtcTokenizer& fixtureTokenizer() {
    static const sonorin::CtcTokenizer tokenizer = sonorin::CtcTokenizer::load(oracleDir());
    return tokenizer;
}

const sonorin::CtcVocabulary& fixtureVocabulary() {
    static const sonorin::CtcVocabulary vocabulary = [] {
        sonorin::CtcVocabulary v;
        // The piece-to-id map is inverted here; if two pieces shared an id, the one visited last
        // would remain.
        for (const auto& [piece, id] : fixtureTokenizer().bpeTokenizer().vocab()) v[id] = piece;
        return v;
    }();
    return vocabulary;
}

std::string fixtureVocabJson() {
    nlohmann::json j = nlohmann::json::object();
    // Keys are ids written as decimal strings, because JSON object keys must be strings.
    for (const auto& [id, piece] : fixtureVocabulary()) j[std::to_string(id)] = piece;
    return j.dump();
}

namespace {
testsupport::SubstituteCtcOptions withClasses(testsupport::SubstituteCtcOptions o) {
    // There is one class for each piece plus one more for the blank.
    o.classes = static_cast<int>(fixtureVocabulary().size()) + 1;
    // Tokens the audio does not carry score about −50: far below any spotting threshold.
    o.spokenLogit = 50.0f;
    return o;
}

fs::path writtenSet(const testsupport::SubstituteCtc& ctc, const std::string& prefix) {
    const fs::path folder = fs::temp_directory_path() / ("vocab-ctc-" + prefix);
    ctc.write(folder, fixtureVocabJson());
    return folder;
}
}  // namespace

// Members are initialised in declaration order (ctc, folder, models, spotter), and each step
// relies on the one before it: the folder is written from ctc, models are loaded from that folder,
// and the spotter is built over models.
SpotterFixture::SpotterFixture(const std::string& prefix, testsupport::SubstituteCtcOptions options)
    : ctc(prefix, withClasses(options)),
      folder(writtenSet(ctc, prefix)),
      models(sonorin::CtcModels::loadDirect(folder)),
      spotter(models, static_cast<int>(models.vocabulary.size())) {}

sonorin::LogProbMatrix matrix(int frames, int classes, float low, const std::vector<Cell>& cells) {
    sonorin::LogProbMatrix m(static_cast<std::size_t>(frames), std::vector<float>(static_cast<std::size_t>(classes), low));
    for (const Cell& c : cells) m[static_cast<std::size_t>(c.row)][static_cast<std::size_t>(c.column)] = c.value;
    return m;
}

sonorin::LogProbMatrix spoken(int frames, int classes, int blankId, int first, const std::vector<int>& ids, float low) {
    std::vector<Cell> cells;
    for (int r = 0; r < frames; ++r) {
        const int k = r - first;
        // For example, 5 frames with first 1 and ids {7, 8} give the hot classes blank, 7, 8,
        // blank, blank.
        const int hot = k >= 0 && k < static_cast<int>(ids.size()) ? ids[static_cast<std::size_t>(k)] : blankId;
        cells.push_back({r, hot, 0.0f});
    }
    return matrix(frames, classes, low, cells);
}

}  // namespace vocabtest
