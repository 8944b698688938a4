/*
 * Pure abstract base for streaming diarizers, so callers can drive any implementation through a
 * Diarizer pointer. Step-wise calls answer with an optional DiarizerTimelineUpdate.
 * Whole-recording calls and timeline() hand out a DiarizerTimeline by shared_ptr, so a timeline
 * the caller holds stays alive after the diarizer is reset or destroyed. Enrolment likewise
 * returns a shared DiarizerSpeaker.
 */
#pragma once
// The interface of the streaming diarizers: feed audio in pieces, step, read the
// timeline, enrol named speakers, process a whole recording, end or reset a session.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Sonorin/Diarization/Streaming/DiarizerTimeline.h"

namespace sonorin {

// (samples processed so far, total samples, steps done).
using DiarizerProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

class Diarizer {
public:
    // Virtual so that deleting or releasing an implementation through a Diarizer pointer or
    // shared_ptr runs the implementation's destructor.
    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    virtual std::int64_t numFramesProcessed() const = 0;
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // sourceSampleRate is optional and defaults to none; targetSampleRate() reports the
    // implementation's own rate, which may itself be none.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // keepingEnrolledSpeakers has three states, none leaving the choice to the implementation.
    // progress defaults to an empty std::function, which throws std::bad_function_call if invoked,
    // so implementations must test it before calling.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate = std::nullopt,
                                                              std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                              bool finalizeOnCompletion = true,
                                                              const DiarizerProgressCallback& progress = {}) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                              std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                              bool finalizeOnCompletion = true,
                                                              const DiarizerProgressCallback& progress = {}) = 0;
    virtual void reset() = 0;
    virtual void cleanup() = 0;
    // overwritingAssignedSpeakerName defaults to false, so callers have to opt in explicitly to
    // replacing a name that is already assigned.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName = false) = 0;
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonorin
