#pragma once
// Debian's SPM library, reached through a program of its own
// (spm_reference, see SpmReferenceMain.cpp): a program of ours links
// the system's protobuf runtime through the model runtime, and the SPM library's own
// copy of protobuf cannot share a process with it.
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The token ids the SPM library gives each of `lines` (none holding a line break) with
// the model file `model`, one list per line. Throws std::runtime_error, with what the
// program reported, when it fails.
std::vector<std::vector<int>> spmReferenceIds(const std::filesystem::path& model, const std::vector<std::string>& lines);

// The seconds the SPM library takes to encode all of `lines`, timed inside its process
// (its start, the model's loading and the reading of the lines excluded). Throws as
// spmReferenceIds.
double spmReferenceSeconds(const std::filesystem::path& model, const std::vector<std::string>& lines);

}  // namespace testsupport
