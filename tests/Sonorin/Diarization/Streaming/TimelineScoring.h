// Segments to score a streaming diarizer's timeline against its script.
#pragma once

#include <string>
#include <vector>

#include "Sonorin/Diarization/Online/DiarizationDER.h"
#include "Sonorin/Diarization/Streaming/DiarizerTimeline.h"
#include "tests/Support/DiarizationFixtures.h"

namespace {

// The script's turns, one speaker label per scripted speaker.
inline std::vector<sonorin::DERSpeakerSegment> reference(const std::vector<testsupport::ScriptTurn>& turns) {
    std::vector<sonorin::DERSpeakerSegment> out;
    for (const auto& t : turns) out.push_back({"S" + std::to_string(t.speaker), t.start, t.end});
    return out;
}

// Every finalized and tentative segment of the timeline, labelled by its slot.
inline std::vector<sonorin::DERSpeakerSegment> hypothesis(const sonorin::DiarizerTimeline& t) {
    std::vector<sonorin::DERSpeakerSegment> out;
    for (const auto& [slot, speaker] : t.speakers()) {
        for (const auto& s : speaker->finalizedSegments())
            out.push_back({"slot" + std::to_string(slot), s.startTime(), s.endTime()});
        for (const auto& s : speaker->tentativeSegments())
            out.push_back({"slot" + std::to_string(slot), s.startTime(), s.endTime()});
    }
    return out;
}

}  // namespace
