/*
 * Helpers for the synthesis engine tests, built on the substitute model registry. RecordingModel
 * registers one named model: every load appends its compute units, and every prediction clones its
 * inputs, records them with a running call index and answers through a Respond function the test
 * can swap. SubstituteG2P registers an encoder and decoder that spell each word from a table, and
 * writes the vocabulary and model files that G2PModel reads. The registered closures capture
 * `this`, so each object must outlive any model loaded from its names; the destructors remove the
 * registrations. Every recorded member is read and written under the object's mutex.
 */
#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "Sonorin/Shared/TtsCacheDirectory.h"
#include "Sonorin/TTS/Frontend/G2PModel.h"
#include "tests/Support/TempHome.h"

namespace enginetest {

// Inputs and outputs are declared as multi-arrays without a shape or element type, so the engine's
// arrays reach the predict function exactly as sent.
RecordingModel::RecordingModel(std::string name, std::vector<std::string> inputs, std::vector<std::string> outputs,
                               Respond respond)
    : name_(std::move(name)), respond_(std::move(respond)) {
    // The substitute backend is selected before anything is registered.
    ml::useSubstituteBackend();
    ml::ModelDescription description;
    for (auto& n : inputs) {
        ml::FeatureDescription d;
        d.name = n;
        d.type = ml::FeatureType::multiArray;
        description.inputs.push_back(d);
    }
    for (auto& n : outputs) {
        ml::FeatureDescription d;
        d.name = n;
        d.type = ml::FeatureType::multiArray;
        d.isOptional = true;
        description.outputs.push_back(d);
    }
    // The factory runs once per load. It captures the description by value and the object by
    // pointer, so a model loaded later still reports into this object.
    ml::SubstituteModelRegistry::shared().add(name_, [this, description](const ml::ModelConfiguration& configuration) {
        {
            std::lock_guard lock(mutex_);
            // One entry per load, in order: a store that loads each stage once leaves a
            // one-element list, such as {cpuAndNeuralEngine}.
            loads_.push_back(configuration.computeUnits);
        }
        ml::SubstituteModel model;
        model.description = description;
        model.predict = [this](const ml::FeatureProvider& inputs, const ml::StateBuffers*) {
            // The inputs are cloned so that later writes to the engine's arrays cannot change what
            // was recorded. Features without a multi-array value are not recorded.
            std::map<std::string, ml::MultiArray> copied;
            for (const auto& n : inputs.featureNames())
                if (auto v = inputs.featureValue(n); v && v->multiArrayValue()) copied[n] = v->multiArrayValue()->clone();
            Respond respond;
            int index = 0;
            {
                std::lock_guard lock(mutex_);
                // The index is the number of calls recorded before this one, so the first
                // prediction gets 0. Respond is copied under the lock and called after it is
                // released, so a response that reads calls() or loads() does not block on the
                // non-recursive mutex.
                index = static_cast<int>(calls_.size());
                calls_.push_back({copied});
                respond = respond_;
            }
            return respond(copied, index);
        };
        return model;
    });
}

// After removal, a load under this name no longer finds the model.
RecordingModel::~RecordingModel() { ml::SubstituteModelRegistry::shared().remove(name_); }

// calls() returns a copy, so a test can inspect it while predictions continue to append.
std::vector<Call> RecordingModel::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ml::ComputeUnits> RecordingModel::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

void RecordingModel::setRespond(Respond respond) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(respond);
}

// reset() empties the recorded calls and loads but keeps the current Respond function.
void RecordingModel::reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    loads_.clear();
}

// With no values, the array holds zeros: floatArray({1, 3}) gives three 0.0 floats. Otherwise the
// values are assigned in order.
ml::MultiArray floatArray(const ml::Shape& shape, const std::vector<float>& values) {
    ml::MultiArray a(shape, ml::MultiArrayDataType::float32);
    if (values.empty())
        a.fill(0);
    else
        a.assign(std::span<const float>(values.data(), values.size()));
    return a;
}

std::vector<std::size_t> shapeOf(const ml::MultiArray& array) { return array.shape(); }

namespace {

constexpr const char* kG2PEncoder = "engine-g2p-encoder";
constexpr const char* kG2PDecoder = "engine-g2p-decoder";
// Matches the eos_token_id written by writeFiles. The decoder picks this id whenever it has no
// more phonemes to give.
constexpr std::int32_t kG2PEos = 2;
constexpr std::int32_t kG2PApostrophe = 127;  // U+2019; printable ASCII keeps its own code as id
// Phoneme ids start here, in the order of g2pPhonemes().
constexpr std::int32_t kG2PFirstPhoneme = 128;
// Width of each logits row. It must exceed the largest phoneme id: 128 plus 70 table entries gives
// ids 128 through 197.
constexpr std::size_t kG2PVocabulary = 300;

// Position in this list fixes each id: 'A' is 128, 'a' is 154, and the first non-ASCII symbol is
// 180. The list is built once on first use and shared by writeFiles and answer.
const std::vector<std::string>& g2pPhonemes() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
        for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
        for (const char* p : {"\u0259", "\u025C", "\u0279", "\u026A", "\u028A", "\u00E6", "\u014B", "\u00F0", "\u03B8",
                              "\u0283", "\u0292", "\u0251", "\u0254", "\u025B", "\u028C", "\u02C8", "\u02CC", "\u02D0"})
            out.emplace_back(p);
        return out;
    }();
    return list;
}

// The named feature must be present as a multi-array, because its value is dereferenced directly.
// Each element is converted to int32 in order.
std::vector<std::int32_t> int32Values(const ml::FeatureProvider& in, const char* name) {
    const ml::MultiArray a = *in.featureValue(name)->multiArrayValue();
    std::vector<std::int32_t> out(a.count());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(a.value(i));
    return out;
}

}  // namespace

// The shared G2PModel is unloaded first, so its next load reads the files this object writes
// rather than a model kept from an earlier test.
SubstituteG2P::SubstituteG2P() {
    ml::useSubstituteBackend();
    sonorin::G2PModel::shared().unload();
    ml::SubstituteModel encoder;
    encoder.description.inputs = {ml::multiArrayFeature("input_ids", {1, -1}, ml::MultiArrayDataType::int32)};
    encoder.description.outputs = {ml::multiArrayFeature("encoder_hidden_states", {1, -1, 4})};
    encoder.predict = [this](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        const auto ids = int32Values(in, "input_ids");
        std::string word;
        // The first and last ids (begin and end markers) are skipped. 127 becomes the right single
        // quote, printable ASCII becomes its own character, and any other id becomes "?". For
        // example, ids {1, 119, 97, 98, 2} give "wab".
        for (std::size_t i = 1; i + 1 < ids.size(); ++i) {
            if (ids[i] == kG2PApostrophe) word += "\u2019";
            else if (ids[i] >= 32 && ids[i] < 127) word += static_cast<char>(ids[i]);
            else word += "?";
        }
        std::lock_guard lock(mutex_);
        asked_.push_back(word);
        // The decoder answers for the word encoded most recently, so each word's encoder
        // prediction must come before its decoder steps.
        current_ = word;
        return ml::FeatureMap{{"encoder_hidden_states", ml::MultiArray({1, ids.size(), 4}, ml::MultiArrayDataType::float32)}};
    };
    ml::SubstituteModel decoder;
    decoder.description.inputs = {ml::multiArrayFeature("decoder_input_ids", {1, -1}, ml::MultiArrayDataType::int32),
                                  ml::multiArrayFeature("encoder_hidden_states", {1, -1, 4}),
                                  ml::multiArrayFeature("position_ids", {1, -1}, ml::MultiArrayDataType::int32),
                                  ml::multiArrayFeature("causal_mask", {1, -1, -1})};
    decoder.description.outputs = {ml::multiArrayFeature("logits", {1, -1, -1})};
    decoder.predict = [this](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        // The length of the decoder input is the step number. With the answer "wab" = {176, 154,
        // 155}, lengths 1, 2 and 3 choose 176, 154 and 155, and length 4 falls back to the end id
        // 2. A word with no entry ends at the first step.
        const std::size_t length = int32Values(in, "decoder_input_ids").size();
        std::int32_t choice = kG2PEos;
        {
            std::lock_guard lock(mutex_);
            // The failure flag is read on every decoder step, so setFailing affects a model that
            // is already loaded.
            if (failing_) throw std::runtime_error("substitute G2P decoder broke");
            const auto it = answers_.find(current_);
            if (it != answers_.end() && length - 1 < it->second.size()) choice = it->second[length - 1];
        }
        ml::MultiArray logits({1, length, kG2PVocabulary}, ml::MultiArrayDataType::float32);
        // Every logit is -1 except a 10 at the chosen id in the last position, so the highest
        // score there is always the chosen id.
        logits.fill(-1.0);
        logits.setValue({0, length - 1, static_cast<std::size_t>(choice)}, 10.0);
        return ml::FeatureMap{{"logits", logits}};
    };
    // Only the encoder goes through a counting factory. The decoder is registered as a fixed
    // model, so loads() counts encoder loads only.
    ml::SubstituteModelRegistry::shared().add(kG2PEncoder, [this, encoder](const ml::ModelConfiguration&) {
        std::lock_guard lock(mutex_);
        ++loads_;
        return encoder;
    });
    ml::SubstituteModelRegistry::shared().add(kG2PDecoder, decoder);
}

// The shared model is unloaded before the registrations go, so the next test's G2PModel cannot
// keep models tied to this object.
SubstituteG2P::~SubstituteG2P() {
    sonorin::G2PModel::shared().unload();
    ml::SubstituteModelRegistry::shared().remove(kG2PEncoder);
    ml::SubstituteModelRegistry::shared().remove(kG2PDecoder);
}

void SubstituteG2P::writeFiles(const std::optional<std::filesystem::path>& folder) const {
    // With no folder given, the files go to the synthesis cache's Models/kokoro folder.
    const std::filesystem::path target = folder ? *folder : sonorin::TtsCacheDirectory::root() / "Models" / "kokoro";
    nlohmann::json vocab;
    // Each printable ASCII character maps to its own code, which is the reverse of the encoder's
    // decoding; the right single quote maps to 127.
    for (int c = 32; c < 127; ++c) vocab["grapheme_to_id"][std::string(1, static_cast<char>(c))] = c;
    vocab["grapheme_to_id"]["\u2019"] = kG2PApostrophe;
    const auto& phonemes = g2pPhonemes();
    for (std::size_t i = 0; i < phonemes.size(); ++i)
        vocab["id_to_phoneme"][std::to_string(kG2PFirstPhoneme + static_cast<std::int32_t>(i))] = phonemes[i];
    vocab["bos_token_id"] = 1;
    vocab["eos_token_id"] = kG2PEos;
    testsupport::writeFile(target / sonorin::G2PModel::vocabFileName, vocab.dump());
    // The two model folders are written with the registry names of the encoder and decoder
    // registered by the constructor.
    testsupport::writeSubstituteModel(target / sonorin::G2PModel::encoderFileName, kG2PEncoder);
    testsupport::writeSubstituteModel(target / sonorin::G2PModel::decoderFileName, kG2PDecoder);
}

// Each phoneme becomes 128 plus its index in the table: {"w", "a", "b"} becomes {176, 154, 155}.
// An unknown phoneme throws before the table changes, and a later answer for the same word
// replaces the earlier one.
void SubstituteG2P::answer(const std::string& word, std::vector<std::string> phonemes) {
    const auto& table = g2pPhonemes();
    std::vector<std::int32_t> ids;
    for (const auto& p : phonemes) {
        const auto it = std::find(table.begin(), table.end(), p);
        if (it == table.end()) throw std::invalid_argument("no substitute G2P id for phoneme " + p);
        ids.push_back(kG2PFirstPhoneme + static_cast<std::int32_t>(it - table.begin()));
    }
    std::lock_guard lock(mutex_);
    answers_[word] = std::move(ids);
}

void SubstituteG2P::setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

std::vector<std::string> SubstituteG2P::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

void SubstituteG2P::clearAsked() {
    std::lock_guard lock(mutex_);
    asked_.clear();
}

int SubstituteG2P::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

// The byte count comes from the lead byte: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
// otherwise four. Continuation bytes are not checked, so the input must be well-formed. For "ə"
// (0xC9 0x99): n = 2, v = 0x09, then (0x09 << 6) | 0x19 = 0x259.
std::u32string utf32(const std::string& utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(v);
        i += n;
    }
    return out;
}

}  // namespace enginetest
