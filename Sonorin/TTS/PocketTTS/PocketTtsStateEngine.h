#pragma once
// The state pipeline: one multifunction model ("prefill" and "generate") that keeps the
// transformer's key/value caches as float16 model state. The engine owns that state and
// the sequence position, and moves the caches in and out as float16 snapshots.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Model.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"

namespace sonorin {

struct PocketTtsStateModels {
    std::shared_ptr<const platform::ml::Model> prefill;
    std::shared_ptr<const platform::ml::Model> generate;
};

class PocketTtsStateEngine {
public:
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
    };

    class StateError : public std::runtime_error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(const std::string& name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(const std::string& name);
        static StateError missingOutput(const std::string& name);
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }

    private:
        StateError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual, const std::string& what);
        Kind kind_;
        std::string name_;
        std::int64_t expected_ = 0, actual_ = 0;
    };

    static constexpr std::size_t tensorCount = 512 * 1024;

    // Makes the model state from the generate function; position 0.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    float position() const;
    void setPosition(float position);
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    void prefill(const std::vector<float>& flatConditioning, int tokenCount);
    std::pair<std::vector<float>, float> generateFrame(const std::vector<float>& sequence,
                                                       const std::vector<float>& noise);

    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
    static bool isContiguous(const platform::ml::Shape& shape, const platform::ml::Strides& strides);
    // Float16 bit patterns into / out of an array in its logical row-major order.
    static void writeBuffer(const platform::ml::MultiArray& array, const std::vector<std::uint16_t>& values,
                            const std::string& name);
    static std::vector<std::uint16_t> readBuffer(const platform::ml::MultiArray& array, const std::string& name);

private:
    void writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name);

    mutable std::mutex mutex_;
    PocketTtsStateModels models_;
    platform::ml::State state_;
    int layers_;
    float position_ = 0;
};

}  // namespace sonorin
