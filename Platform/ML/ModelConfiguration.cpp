/*
 * Maps each ComputeUnits enumerator to its spelled-out name.
 */
#include "Platform/ML/ModelConfiguration.h"

namespace platform::ml {

std::string_view name(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only for a value outside the four enumerators, such as static_cast<ComputeUnits>(7).
    return "unknown";
}

}  // namespace platform::ml
