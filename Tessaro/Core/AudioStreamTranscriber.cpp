/*
 * Runs live microphone transcription in a blocking loop: startStreamTranscription starts recording
 * and transcribes the growing buffer again and again until isRecording is cleared. Every read and
 * change of the shared State goes through state() and modify(), which take the same mutex, and
 * each change reports the old and new state to the callback. Each pass decodes from the end of the
 * last confirmed segment, confirms all segments except the newest requiredSegmentsForConfirmation,
 * and keeps the rest as unconfirmed. Progress callbacks track the partial text and decide early
 * stops.
 */
#include "Tessaro/Core/AudioStreamTranscriber.h"

#include <chrono>

#include "Keelward/Hub/Logging.h"
#include "Tessaro/Transcription/TextUtilities.h"
#include "Tessaro/Transcription/WhisperError.h"

namespace tessaro {

using keelward::Logging;

namespace {
// Placeholder shown as currentText while no pass has produced any text.
const char* const kWaiting = "Waiting for speech...";

// The characters of a UTF-8 text (code points).
std::size_t characterCount(const std::string& text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "né", which is 3
    // bytes, counts as 2.
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// True when run appears in list as a contiguous sequence of equal segments; an empty run always
// matches.
bool containsRun(const std::vector<TranscriptionSegment>& list, const std::vector<TranscriptionSegment>& run) {
    if (run.empty()) return true;
    if (run.size() > list.size()) return false;
    for (std::size_t i = 0; i + run.size() <= list.size(); ++i)
        if (std::equal(run.begin(), run.end(), list.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    return false;
}
}  // namespace

// The task and the transcriber share the same audio processor, and a null clock falls back to the
// system clock.
AudioStreamTranscriber::AudioStreamTranscriber(std::shared_ptr<AudioEncoding> audioEncoder,
                                               std::shared_ptr<FeatureExtracting> featureExtractor,
                                               std::shared_ptr<SegmentSeeking> segmentSeeker,
                                               std::shared_ptr<TextDecoding> textDecoder,
                                               std::shared_ptr<const WhisperTokenizer> tokenizer,
                                               std::shared_ptr<AudioProcessing> audioProcessor,
                                               DecodingOptions decodingOptions,
                                               std::int64_t requiredSegmentsForConfirmation, float silenceThreshold,
                                               std::int64_t compressionCheckWindow, bool useVAD,
                                               StateChangeCallback stateChangeCallback, platform::Clock* clock)
    : stateChangeCallback_(std::move(stateChangeCallback)),
      requiredSegmentsForConfirmation_(requiredSegmentsForConfirmation),
      useVAD_(useVAD),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(compressionCheckWindow),
      transcribeTask_(std::make_unique<TranscribeTask>(TranscriptionTimings{}, std::make_shared<TaskProgress>(),
                                                       audioProcessor, std::move(audioEncoder),
                                                       std::move(featureExtractor), std::move(segmentSeeker),
                                                       std::move(textDecoder), std::move(tokenizer))),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      clock_(clock ? clock : &platform::Clock::system()) {}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The callback runs while the mutex is held and receives the state as it was before and after the
// change.
void AudioStreamTranscriber::modify(const std::function<void(State&)>& change) {
    std::lock_guard lock(mutex_);
    State old = state_;
    change(state_);
    if (stateChangeCallback_) stateChangeCallback_(old, state_);
}

// Sleeps 100 ms, cut short once stopPass_ is asked to stop.
void AudioStreamTranscriber::pause() { clock_->sleepFor(std::chrono::milliseconds(100), stopPass_.get_token()); }

void AudioStreamTranscriber::startStreamTranscription() {
    // A second start while already recording returns at once.
    if (state().isRecording) return;
    bool permitted = true;
    // Permission is asked only of the concrete AudioProcessor; any other implementation counts as
    // permitted.
    if (auto* processor = dynamic_cast<AudioProcessor*>(audioProcessor_.get()))
        permitted = processor->requestRecordPermission();
    if (!permitted) {
        Logging::error("Microphone access was not granted.");
        return;
    }
    // A fresh stop source is made for each start, because a source stays stopped once request_stop
    // has been called.
    stopPass_ = std::stop_source();
    modify([](State& s) { s.isRecording = true; });
    // The buffer callback holds only a weak pointer, so it does not keep the transcriber alive. If
    // the object is not owned by a shared_ptr, the weak pointer is empty and the callback does
    // nothing.
    std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
    try {
        audioProcessor_->startRecordingLive(std::nullopt, [weak](const std::vector<float>&) {
            if (auto self = weak.lock()) {
                auto energy = self->audioProcessor_->relativeEnergy();
                self->modify([&](State& s) { s.bufferEnergy = std::move(energy); });
            }
        });
    } catch (...) {
        // Nothing records: the transcriber is idle again.
        modify([](State& s) { s.isRecording = false; });
        throw;
    }
    // Blocks the caller, one pass after another, until isRecording is cleared either by
    // stopStreamTranscription or by a failed pass.
    while (state().isRecording) {
        try {
            transcribeCurrentBuffer();
        } catch (const std::exception& e) {
            // A failed pass ends the recording, so that a later start begins afresh.
            if (state().isRecording) {
                modify([](State& s) { s.isRecording = false; });
                audioProcessor_->stopRecording();
            }
            auto* w = dynamic_cast<const WhisperError*>(&e);
            Logging::error(std::string("Error: ") + (w ? w->message() : e.what()));
            break;
        }
    }
    Logging::info("Realtime transcription has started");
}

void AudioStreamTranscriber::stopStreamTranscription() {
    // Clearing isRecording first ends the loop; request_stop then wakes any pass sleeping in
    // pause.
    modify([](State& s) { s.isRecording = false; });
    stopPass_.request_stop();
    audioProcessor_->stopRecording();
    Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::transcribeCurrentBuffer() {
    const auto samples = audioProcessor_->audioSamples();
    // Measures new audio since the last transcribed buffer, in seconds at 16 kHz. For example,
    // 32000 earlier samples and 56000 now give 24000 new samples, which is 1.5 s, enough to go on.
    const auto newSamples = static_cast<std::int64_t>(samples.size()) - state().lastBufferSize;
    const float newSeconds = static_cast<float>(newSamples) / 16000.0f;
    auto waiting = [this] {
        if (state().currentText.empty()) modify([](State& s) { s.currentText = kWaiting; });
        pause();
    };
    // With one second or less of new audio, the pass only sets the waiting text and pauses.
    if (newSeconds <= 1.0f) {
        waiting();
        return;
    }
    bool speech = true;
    if (useVAD_)
        speech = AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), newSeconds, silenceThreshold_);
    if (!speech) {
        Logging::debug("No voice detected, skipping transcribe");
        waiting();
        return;
    }
    // The buffer size is recorded before transcribing, so the next pass measures new audio from
    // this point.
    modify([&](State& s) { s.lastBufferSize = static_cast<std::int64_t>(samples.size()); });
    auto result = transcribeAudioSamples(samples);
    modify([](State& s) { s.currentText.clear(); });
    modify([](State& s) { s.unconfirmedText.clear(); });
    auto segments = result->segments();
    // A negative requirement counts as 0. With 5 segments and 2 held back, the first 3 are
    // confirmed and the last 2 stay unconfirmed.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(requiredSegmentsForConfirmation_, 0));
    if (segments.size() > keep) {
        std::vector<TranscriptionSegment> confirm(segments.begin(), segments.end() - static_cast<std::ptrdiff_t>(keep));
        std::vector<TranscriptionSegment> remaining(segments.end() - static_cast<std::ptrdiff_t>(keep), segments.end());
        // Confirms only when the newest candidate ends later than anything confirmed so far, and
        // skips appending a run that is already present.
        if (confirm.back().end > state().lastConfirmedSegmentEndSeconds) {
            modify([&](State& s) { s.lastConfirmedSegmentEndSeconds = confirm.back().end; });
            if (!containsRun(state().confirmedSegments, confirm))
                modify([&](State& s) { s.confirmedSegments.insert(s.confirmedSegments.end(), confirm.begin(), confirm.end()); });
        }
        modify([&](State& s) { s.unconfirmedSegments = remaining; });
    } else {
        modify([&](State& s) { s.unconfirmedSegments = segments; });
    }
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples) {
    DecodingOptions options = decodingOptions_;
    // Decoding starts at the end of the last confirmed segment, so audio that is already confirmed
    // is not transcribed again.
    options.clipTimestamps = {state().lastConfirmedSegmentEndSeconds};
    std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
    const std::int64_t window = compressionCheckWindow_;
    // The callback captures its own copies of options and window, and reaches the transcriber only
    // through the weak pointer.
    ProgressCallback callback = [weak, options, window](const TranscriptionProgress& progress) {
        if (auto self = weak.lock()) self->onProgressCallback(progress);
        return shouldStopEarly(progress, options, window);
    };
    return transcribeTask_->run(samples, options, callback);
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
    const auto fallbacks = static_cast<std::int64_t>(progress.timings.totalDecodingFallbacks);
    auto current = state();
    // Shorter text with the same fallback count means the decoder moved on, so the previous text
    // is kept in unconfirmedText. A changed count means a retry, and the old text is dropped.
    if (characterCount(progress.text) < characterCount(current.currentText)) {
        if (fallbacks == current.currentFallbacks)
            modify([&](State& s) { s.unconfirmedText.push_back(current.currentText); });
        else
            Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
    modify([&](State& s) { s.currentText = progress.text; });
    modify([&](State& s) { s.currentFallbacks = fallbacks; });
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options,
                                                            std::int64_t compressionCheckWindow) {
    // A negative window counts as 0.
    const auto window = static_cast<std::size_t>(std::max<std::int64_t>(compressionCheckWindow, 0));
    // Without a threshold the repetition test is off.
    if (options.compressionRatioThreshold && progress.tokens.size() > window) {
        std::vector<int> newest(progress.tokens.end() - static_cast<std::ptrdiff_t>(window), progress.tokens.end());
        if (TextUtilities::compressionRatio(newest) > *options.compressionRatioThreshold) return false;
    }
    // Returns false when either the repetition ratio or the average log probability crosses its
    // threshold, and nullopt when neither does or a value is missing.
    if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold)
        return false;
    return std::nullopt;
}

}  // namespace tessaro
