/*
 * Decides whether an array shape satisfies a multi-array constraint, looks up features and states
 * by name, and builds plain multi-array feature descriptions. accepts picks exactly one rule: size
 * ranges apply only when no shapes are enumerated; otherwise the enumerated shapes, or else the
 * single shape pattern, decide. Lookups return the first item with the name, or null.
 */
#include "Platform/ML/ModelDescription.h"

namespace platform::ml {

namespace {

// Ranks must agree, and a pattern extent below 1 matches anything: {1,-1,3} accepts {1,224,3} but
// rejects {2,224,3} and {1,224}.
bool matches(const std::vector<std::int64_t>& pattern, const Shape& candidate) {
    if (pattern.size() != candidate.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] >= 1 && static_cast<std::size_t>(pattern[i]) != candidate[i]) return false;
    return true;
}

template <class List>
auto findByName(const List& list, std::string_view name) -> decltype(&list.front()) {
    // Linear scan; with duplicate names the first one wins.
    for (const auto& item : list)
        if (item.name == name) return &item;
    return nullptr;
}

}  // namespace

bool MultiArrayConstraint::accepts(const Shape& candidate) const {
    // Ranges are ignored whenever any shape is enumerated.
    if (enumeratedShapes.empty() && !sizeRanges.empty()) {
        if (sizeRanges.size() != candidate.size()) return false;
        for (std::size_t i = 0; i < candidate.size(); ++i) {
            const auto extent = static_cast<std::int64_t>(candidate[i]);
            if (extent < sizeRanges[i].lower) return false;
            // An upper bound below 0 means unbounded: range {1,-1} accepts extent 5000, while
            // range {1,10} rejects 11.
            if (sizeRanges[i].upper >= 0 && extent > sizeRanges[i].upper) return false;
        }
        return true;
    }
    // With neither enumerated shapes nor ranges, only the single shape pattern decides.
    if (enumeratedShapes.empty()) return matches(shape, candidate);
    for (const auto& allowed : enumeratedShapes)
        if (matches(allowed, candidate)) return true;
    return false;
}

const FeatureDescription* ModelDescription::input(std::string_view name) const { return findByName(inputs, name); }
const FeatureDescription* ModelDescription::output(std::string_view name) const { return findByName(outputs, name); }
const StateDescription* ModelDescription::state(std::string_view name) const { return findByName(states, name); }

FeatureDescription multiArrayFeature(std::string name, std::vector<std::int64_t> shape, MultiArrayDataType dataType,
                                     bool isOptional) {
    FeatureDescription d;
    d.name = std::move(name);
    d.type = FeatureType::multiArray;
    d.isOptional = isOptional;
    // Leaves enumeratedShapes and sizeRanges empty, so accepts checks candidates against `shape`
    // alone.
    d.multiArrayConstraint = MultiArrayConstraint{std::move(shape), dataType, {}, {}};
    return d;
}

}  // namespace platform::ml
