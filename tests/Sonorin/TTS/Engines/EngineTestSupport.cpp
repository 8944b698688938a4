#include "tests/Sonorin/TTS/Engines/EngineTestSupport.h"

namespace enginetest {

RecordingModel::RecordingModel(std::string name, std::vector<std::string> inputs, std::vector<std::string> outputs,
                               Respond respond)
    : name_(std::move(name)), respond_(std::move(respond)) {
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
    ml::SubstituteModelRegistry::shared().add(name_, [this, description](const ml::ModelConfiguration& configuration) {
        {
            std::lock_guard lock(mutex_);
            loads_.push_back(configuration.computeUnits);
        }
        ml::SubstituteModel model;
        model.description = description;
        model.predict = [this](const ml::FeatureProvider& inputs, const ml::StateBuffers*) {
            std::map<std::string, ml::MultiArray> copied;
            for (const auto& n : inputs.featureNames())
                if (auto v = inputs.featureValue(n); v && v->multiArrayValue()) copied[n] = v->multiArrayValue()->clone();
            Respond respond;
            int index = 0;
            {
                std::lock_guard lock(mutex_);
                index = static_cast<int>(calls_.size());
                calls_.push_back({copied});
                respond = respond_;
            }
            return respond(copied, index);
        };
        return model;
    });
}

RecordingModel::~RecordingModel() { ml::SubstituteModelRegistry::shared().remove(name_); }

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

void RecordingModel::reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    loads_.clear();
}

ml::MultiArray floatArray(const ml::Shape& shape, const std::vector<float>& values) {
    ml::MultiArray a(shape, ml::MultiArrayDataType::float32);
    if (values.empty())
        a.fill(0);
    else
        a.assign(std::span<const float>(values.data(), values.size()));
    return a;
}

std::vector<std::size_t> shapeOf(const ml::MultiArray& array) { return array.shape(); }

}  // namespace enginetest
