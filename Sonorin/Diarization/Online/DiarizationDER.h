#pragma once
// Diarization error rate: both annotations sampled on a frame grid, frames near
// reference boundaries excluded by a collar, hypothesis speakers matched one-to-one to
// reference speakers for the largest overlap (Hungarian algorithm), then missed speech,
// false alarms and confusion summed.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sonorin {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0;
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    std::map<std::string, std::string> mapping;  // hypothesis label → reference label
};

namespace DiarizationDER {
// frameStep > 0 seconds; collar ≥ 0 is the total width (half each side of a boundary).
// Non-positive or non-finite steps and negative or non-finite collars give an empty
// result (all zeros); segments with non-finite times mark nothing.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep = 0.01, double collar = 0.0);
// Minimum-cost assignment of an n × n row-major cost matrix: the column of each row.
std::vector<int> hungarianSolve(const std::vector<std::int64_t>& costSquare, int n);
}  // namespace DiarizationDER

}  // namespace sonorin

// Over all three fields, consistent with equality: −0 and +0 hash alike.
template <>
struct std::hash<sonorin::DERSpeakerSegment> {
    std::size_t operator()(const sonorin::DERSpeakerSegment& s) const noexcept;
};
