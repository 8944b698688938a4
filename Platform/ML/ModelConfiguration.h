#pragma once
// How a model is loaded: where it may run and which function of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml {

// Where a model may run, with the platform's raw values.
enum class ComputeUnits {
    cpuOnly,
    cpuAndGPU,
    all,
    cpuAndNeuralEngine,
};

constexpr std::int64_t toRaw(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly: return 0;
    case ComputeUnits::cpuAndGPU: return 1;
    case ComputeUnits::all: return 2;
    case ComputeUnits::cpuAndNeuralEngine: return 3;
    }
    return 2;
}

// None for a value that names no compute units.
constexpr std::optional<ComputeUnits> computeUnitsFromRaw(std::int64_t raw) {
    switch (raw) {
    case 0: return ComputeUnits::cpuOnly;
    case 1: return ComputeUnits::cpuAndGPU;
    case 2: return ComputeUnits::all;
    case 3: return ComputeUnits::cpuAndNeuralEngine;
    default: return std::nullopt;
    }
}

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other value.
std::string_view name(ComputeUnits units);

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function model to load; none loads its default function.
    std::optional<std::string> functionName;
    // Threads one prediction of a CPU backend may use; 0: every core (predictions that
    // run at the same time share them).
    int threadCount = 0;
    // Bytes a loaded model may hold: its constants and what one prediction holds at once.
    // Every tensor is checked against it before it is allocated; a model that needs more
    // fails to load or to predict with memoryBudgetExceeded. 0: the machine's physical
    // memory.
    std::size_t memoryBudget = 0;
};

}  // namespace platform::ml
