/*
 * Moves float16 key/value caches between the model state and plain vectors, and drives the prefill
 * and generate functions against that state while tracking the sequence position. Every public
 * call that touches the state or the position takes the engine's mutex, so a thread generating
 * frames and a caller resetting or snapshotting cannot interleave. fp16Snapshot converts a float32
 * voice cache once, reset writes such a snapshot into the per-layer k_cacheN and v_cacheN buffers,
 * and captureSnapshot reads the same buffers back. A buffer is copied in one block when it is
 * densely packed row-major; otherwise it is walked element by element, which works only for rank-4
 * arrays.
 */
#include "Sonorin/TTS/PocketTTS/PocketTtsStateEngine.h"

#include <algorithm>
#include <cstring>

#include "Platform/ML/Float16/Float16.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSynthesizer.h"

namespace sonorin {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureMap;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using StateError = PocketTtsStateEngine::StateError;

namespace {

// Builds the runtime_error text. e and a appear only in the mismatch message, where a is the count
// found and e the count required.
std::string describeStateError(StateError::Kind kind, const std::string& name, std::int64_t e, std::int64_t a) {
    switch (kind) {
        case StateError::Kind::stateBufferMismatch:
            return "PocketTTS state buffer " + name + " holds " + std::to_string(a) + " values, expected " +
                   std::to_string(e);
        case StateError::Kind::unsupportedStateLayout: return "PocketTTS state buffer " + name + " is not float16";
        case StateError::Kind::missingOutput: return "PocketTTS state model output missing: " + name;
    }
    // Reached only if kind holds a value outside the enumeration; the bare name is then the
    // message.
    return name;
}

// The type is checked before the count, so a float32 buffer of the right size reports
// unsupportedStateLayout, not a mismatch.
void validate(const MultiArray& array, const std::string& name, std::size_t expectedCount) {
    if (array.dataType() != MultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
    if (array.count() != expectedCount)
        throw StateError::stateBufferMismatch(name, static_cast<std::int64_t>(expectedCount),
                                              static_cast<std::int64_t>(array.count()));
}

// Visits the storage offsets of a rank-4 array in logical row-major order.
template <class Visit>
void walk4(const MultiArray& array, const std::string& name, Visit visit) {
    // The computed offsets index a uint16_t pointer, so strides count elements here, not bytes. k
    // runs 0, 1, 2, … in logical order, which lets visit pair each storage offset with the k-th
    // flat value.
    const auto& shape = array.shape();
    const auto& s = array.strides();
    // Any rank other than 4 fails here, so a non-contiguous buffer of another rank can be neither
    // read nor written.
    if (shape.size() != 4 || s.size() != 4) throw StateError::unsupportedStateLayout(name);
    std::size_t k = 0;
    for (std::size_t a = 0; a < shape[0]; ++a)
        for (std::size_t b = 0; b < shape[1]; ++b)
            for (std::size_t c = 0; c < shape[2]; ++c)
                for (std::size_t d = 0; d < shape[3]; ++d) visit(a * s[0] + b * s[1] + c * s[2] + d * s[3], k++);
}

// The array is float32 of the given shape; count must not exceed what values holds or what the
// shape fits. A count of 0 copies nothing.
MultiArray floatArray(platform::ml::Shape shape, const float* values, std::size_t count) {
    MultiArray array(std::move(shape), MultiArrayDataType::float32);
    if (count) std::memcpy(array.data<float>(), values, count * sizeof(float));
    return array;
}

}  // namespace

// The constructor is private, so every StateError comes from one of the three factories below,
// which keep kind, fields and message consistent.
StateError::StateError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual, const std::string& what)
    : std::runtime_error(what), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
StateError StateError::stateBufferMismatch(const std::string& name, std::int64_t expected, std::int64_t actual) {
    return {Kind::stateBufferMismatch, name, expected, actual,
            describeStateError(Kind::stateBufferMismatch, name, expected, actual)};
}
StateError StateError::unsupportedStateLayout(const std::string& name) {
    return {Kind::unsupportedStateLayout, name, 0, 0, describeStateError(Kind::unsupportedStateLayout, name, 0, 0)};
}
StateError StateError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, name, 0, 0, describeStateError(Kind::missingOutput, name, 0, 0)};
}

// models_ is declared before state_, so it is already initialized when state_ is made from its
// generate model. prefill later runs against this same state, so both functions share one cache.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), state_(models_.generate->makeState()), layers_(layers) {}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void PocketTtsStateEngine::setPosition(float position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

// Checks for dense row-major layout from the last axis outward. For shape [1,2,3,4], the strides
// must be [24,12,4,1]: i=3 needs 1 (product becomes 4), i=2 needs 4 (12), i=1 needs 12 (24), i=0
// needs 24.
bool PocketTtsStateEngine::isContiguous(const platform::ml::Shape& shape, const platform::ml::Strides& strides) {
    if (shape.size() != strides.size()) return false;
    std::size_t product = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != product) return false;
        product *= shape[i];
    }
    return true;
}

void PocketTtsStateEngine::writeBuffer(const MultiArray& array, const std::vector<std::uint16_t>& values,
                                       const std::string& name) {
    // validate requires exactly values.size() float16 entries. The memcpy uses 2 bytes per value,
    // the width of one float16 bit pattern.
    validate(array, name, values.size());
    auto* data = static_cast<std::uint16_t*>(array.dataPointer());
    if (isContiguous(array.shape(), array.strides())) {
        std::memcpy(data, values.data(), values.size() * 2);
        return;
    }
    walk4(array, name, [&](std::size_t offset, std::size_t k) { data[offset] = values[k]; });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readBuffer(const MultiArray& array, const std::string& name) {
    // Passing the array's own count makes the count check always pass, so only the float16 type is
    // enforced when reading.
    validate(array, name, array.count());
    std::vector<std::uint16_t> out(array.count());
    const auto* data = static_cast<const std::uint16_t*>(array.dataPointer());
    if (isContiguous(array.shape(), array.strides())) {
        std::memcpy(out.data(), data, out.size() * 2);
        return out;
    }
    walk4(array, name, [&](std::size_t offset, std::size_t k) { out[k] = data[offset]; });
    return out;
}

void PocketTtsStateEngine::writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name) {
    // The named buffer is reached through the state's callback, and the write is done inside it.
    state_.withMultiArray(name, [&](const MultiArray& array) { writeBuffer(array, values, name); });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
    std::vector<std::uint16_t> out;
    state_.withMultiArray(name, [&](const MultiArray& array) { out = readBuffer(array, name); });
    return out;
}

// Writes layers_ pairs of buffers from the snapshot. at() throws std::out_of_range if the snapshot
// has fewer layers than the engine, and any earlier layers have by then been overwritten. The
// position is restored last, under the same lock.
void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < layers_; ++i) {
        const auto index = static_cast<std::size_t>(i);
        writeStateBuffer(snapshot.kBuffers.at(index), "k_cache" + std::to_string(i));
        writeStateBuffer(snapshot.vBuffers.at(index), "v_cache" + std::to_string(i));
    }
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // Each buffer gets tensorCount zero bit patterns, the exact count validate demands of every
    // cache buffer.
    const std::vector<std::uint16_t> zeros(tensorCount, 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, "k_cache" + std::to_string(i));
        writeStateBuffer(zeros, "v_cache" + std::to_string(i));
    }
    position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    // Layers are read in index order, so kBuffers[i] and vBuffers[i] line up with the names reset
    // writes them back to.
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer("k_cache" + std::to_string(i)));
        snapshot.vBuffers.push_back(readStateBuffer("v_cache" + std::to_string(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

// Feeds the conditioning rows to the prefill function in blocks of at most condPrefillMaxTokens
// rows of transformerDim floats. With a block of B, 2B+3 tokens run as B, B and 3, and each
// block's valid_len says how many of its rows are real. A tokenCount below 1 does nothing.
void PocketTtsStateEngine::prefill(const std::vector<float>& flat, int tokenCount) {
    std::lock_guard lock(mutex_);
    if (tokenCount < 1) return;
    constexpr std::size_t block = PocketTtsConstants::condPrefillMaxTokens;
    constexpr std::size_t width = PocketTtsConstants::transformerDim;
    const auto total = static_cast<std::size_t>(tokenCount);
    for (std::size_t start = 0; start < total;) {
        const std::size_t n = std::min(total - start, block);
        MultiArray conditioning({1, block, width}, MultiArrayDataType::float32);
        const std::size_t from = start * width;
        // The model input is always a full block. Only n rows are copied, and the copy is
        // shortened further when flat holds fewer floats than tokenCount implies.
        if (from < flat.size())
            std::memcpy(conditioning.data<float>(), flat.data() + from,
                        std::min(flat.size() - from, n * width) * sizeof(float));
        const float count = static_cast<float>(n);
        FeatureMap inputs;
        inputs["conditioning"] = conditioning;
        inputs["valid_len"] = floatArray({1}, &count, 1);
        inputs["position"] = floatArray({1}, &position_, 1);
        const auto output = models_.prefill->prediction(DictionaryFeatureProvider(std::move(inputs)), state_);
        const auto next = output.featureValue("new_position");
        // The model's new_position output is preferred. If the model returns none, the position
        // advances by the number of rows fed.
        if (next && next->multiArrayValue()) position_ = static_cast<float>(next->multiArrayValue()->value(std::size_t{0}));
        else position_ += count;
        start += n;
    }
}

std::pair<std::vector<float>, float> PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence,
                                                                         const std::vector<float>& noise) {
    // Feeds one 32-value sequence row and 32 noise values at the current position, then returns
    // the 32-value latent and the first is_eos value. Both outputs are checked before the position
    // moves, so a missing output leaves the position unchanged; a success advances it by exactly
    // 1.
    std::lock_guard lock(mutex_);
    FeatureMap inputs;
    inputs["sequence"] = floatArray({1, 1, 32}, sequence.data(), 32);
    inputs["latent_init"] = floatArray({1, 32}, noise.data(), 32);
    inputs["position"] = floatArray({1}, &position_, 1);
    const auto output = models_.generate->prediction(DictionaryFeatureProvider(std::move(inputs)), state_);
    const auto latent = output.featureValue("latent_final");
    if (!latent || !latent->multiArrayValue()) throw StateError::missingOutput("latent_final");
    const auto eos = output.featureValue("is_eos");
    if (!eos || !eos->multiArrayValue()) throw StateError::missingOutput("is_eos");
    position_ += 1;
    return {PocketTtsSynthesizer::readFloatArray(*latent->multiArrayValue(), 32),
            static_cast<float>(eos->multiArrayValue()->value(std::size_t{0}))};
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                       int layers) {
    // Converts a float32 voice cache into per-layer float16 buffers. Each layer's cache holds
    // cacheSeqLen rows of k followed by the same number of rows of v, 1024 floats per row. With
    // cacheSeqLen 10, a layer must hold 20480 floats: the first 10240 become k, the next 10240
    // become v, and the rest of each tensorCount-sized buffer stays zero.
    if (static_cast<long long>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    if (snapshot.cacheSeqLen > 512)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(snapshot.cacheSeqLen) +
                                               " exceeds capacity 512");
    // A negative cacheSeqLen counts as 0 rows, so every layer must then hold an empty cache.
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(snapshot.cacheSeqLen, 0));
    Fp16Snapshot out;
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& cache = snapshot.layers[i].cache;
        if (cache.size() != rows * 2048)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(rows * 2048));
        std::vector<std::uint16_t> k(tensorCount, 0), v(tensorCount, 0);
        platform::ml::convertFloat32ToFloat16(cache.data(), k.data(), rows * 1024);
        platform::ml::convertFloat32ToFloat16(cache.data() + rows * 1024, v.data(), rows * 1024);
        out.kBuffers.push_back(std::move(k));
        out.vBuffers.push_back(std::move(v));
    }
    // The position comes from the first layer's offset, not from cacheSeqLen. No layers gives 0.
    out.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
    return out;
}

}  // namespace sonorin
