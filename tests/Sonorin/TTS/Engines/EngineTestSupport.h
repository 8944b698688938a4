#pragma once
// Substitute models for the synthesis engines' tests: each records the inputs of every
// prediction (copied) and the compute units of every load, and answers through a
// function the test gives.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

}  // namespace enginetest
