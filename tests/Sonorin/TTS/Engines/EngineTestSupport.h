#pragma once
// Substitute models for the synthesis engines' tests: each records the inputs of every
// prediction (copied) and the compute units of every load, and answers through a
// function the test gives.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/ModelConfiguration.h"
#include "Platform/Testing/SubstituteModels.h"
#include "tests/Support/SubstituteModels.h"

namespace enginetest {

namespace ml = platform::ml;

struct Call {
    std::map<std::string, ml::MultiArray> inputs;
};

class RecordingModel {
public:
    using Respond = std::function<ml::FeatureMap(const std::map<std::string, ml::MultiArray>& inputs, int callIndex)>;

    // The model declares the named inputs (required, any shape and element type, so that
    // the arrays are recorded exactly as sent) and the named outputs (optional, so that the
    // engine's own checks for a missing output are reached).
    RecordingModel(std::string name, std::vector<std::string> inputs, std::vector<std::string> outputs,
                   Respond respond);
    ~RecordingModel();
    RecordingModel(const RecordingModel&) = delete;
    RecordingModel& operator=(const RecordingModel&) = delete;

    const std::string& name() const { return name_; }
    std::vector<Call> calls() const;
    std::vector<ml::ComputeUnits> loads() const;
    void setRespond(Respond respond);
    void reset();

private:
    std::string name_;
    mutable std::mutex mutex_;
    Respond respond_;
    std::vector<Call> calls_;
    std::vector<ml::ComputeUnits> loads_;
};

// A float32 array of the shape holding `values` (or zeros when empty).
ml::MultiArray floatArray(const ml::Shape& shape, const std::vector<float>& values = {});
// The shape as a vector for comparisons.
std::vector<std::size_t> shapeOf(const ml::MultiArray& array);
// The code points of well-formed UTF-8 text.
std::u32string utf32(const std::string& utf8);

// The shared English grapheme-to-phoneme model over a substitute encoder and decoder:
// writeFiles() puts "g2p_vocab.json" and the two model folders where G2PModel reads them
// (the synthesis cache's "Models"/"kokoro"). The decoder spells each word from a table
// (a word without an entry decodes to nothing) and can be made to fail; the words asked
// and the loads are recorded. The shared model is unloaded when this object is made and
// when it goes, so that each test reads its own files.
class SubstituteG2P {
public:
    SubstituteG2P();
    ~SubstituteG2P();
    SubstituteG2P(const SubstituteG2P&) = delete;
    SubstituteG2P& operator=(const SubstituteG2P&) = delete;

    // Into TtsCacheDirectory::root() / "Models" / "kokoro" unless another folder is given.
    void writeFiles(const std::optional<std::filesystem::path>& folder = std::nullopt) const;
    // Phonemes may be ASCII letters or any of "əɜɹɪʊæŋðθʃʒɑɔɛʌˈˌː".
    void answer(const std::string& word, std::vector<std::string> phonemes);
    void setFailing(bool failing);
    std::vector<std::string> asked() const;
    void clearAsked();
    // Loads of the encoder so far.
    int loads() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::int32_t>> answers_;
    std::vector<std::string> asked_;
    std::string current_;
    bool failing_ = false;
    int loads_ = 0;
};

}  // namespace enginetest
