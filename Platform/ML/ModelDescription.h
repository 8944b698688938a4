#pragma once
// What a model declares about itself: named inputs, outputs and state buffers with
// their types and shapes, and its metadata.
#include "Platform/ML/FeatureValue.h"
#include "Platform/ML/MultiArray.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {

// Shape and element type a multi-array feature must have.
struct MultiArrayConstraint {
    // Extents; a value below 1 means any extent is accepted in that dimension.
    std::vector<std::int64_t> shape;
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    // When not empty, the only shapes accepted (each fully given); `shape` is then the
    // default one.
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    // When not empty (and no shapes are enumerated), the extents accepted in each
    // dimension: from `lower` up to `upper` inclusive, without an upper bound when
    // `upper` is below 0. `shape` is then the default one.
    struct SizeRange {
        std::int64_t lower = 0;
        std::int64_t upper = -1;
    };
    std::vector<SizeRange> sizeRanges;

    // True when an array of this shape is accepted.
    bool accepts(const Shape& candidate) const;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::invalid;
    // An optional input may be left out; an optional output may be absent.
    bool isOptional = false;
    // Set for multi-array features.
    std::optional<MultiArrayConstraint> multiArrayConstraint;
    // Set for dictionary features: int64 or string keys.
    std::optional<FeatureType> dictionaryKeyType;
};

// A named buffer that a stateful model keeps between predictions.
struct StateDescription {
    std::string name;
    // Fully given shape and element type of the buffer.
    MultiArrayConstraint arrayConstraint;
};

struct ModelMetadata {
    std::string author;
    std::string description;
    std::string version;
    std::string license;
    // The model author's own entries.
    std::map<std::string, std::string> creatorDefined;
};

struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::vector<StateDescription> states;
    ModelMetadata metadata;

    // Lookups by name; null when there is none.
    const FeatureDescription* input(std::string_view name) const;
    const FeatureDescription* output(std::string_view name) const;
    const StateDescription* state(std::string_view name) const;
    bool isStateful() const { return !states.empty(); }
};

// Convenience for declaring multi-array features.
FeatureDescription multiArrayFeature(std::string name, std::vector<std::int64_t> shape,
                                     MultiArrayDataType dataType = MultiArrayDataType::float32,
                                     bool isOptional = false);

}  // namespace platform::ml
