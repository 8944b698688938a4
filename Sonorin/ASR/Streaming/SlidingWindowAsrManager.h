#pragma once
// Live transcription by running the offline recogniser over overlapping windows of the
// incoming audio. Each window's result is one SlidingWindowTranscriptionUpdate; the
// manager keeps volatile text (may still change) and confirmed text (settled).
//
// Threads: one recognition task (a std::jthread) per stream consumes the streamed
// buffers in order from a channel and decodes window after window. The manager's short
// state lock is never held while the offline recogniser runs, so streamAudio, reset,
// cancel and the transcript getters never wait for a window. A window in flight across
// reset() is dropped when it returns (generation counter).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Core/Channel.h"
#include "Platform/Core/Clock.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/TdtDecoderState.h"
#include "Sonorin/ASR/Streaming/SlidingWindowTypes.h"
#include "Sonorin/ASR/Vocabulary/CtcKeywordSpotter.h"
#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/ASR/Vocabulary/VocabularyRescorer.h"
#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/AudioConverter.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

// One reader's view of the updates. next() blocks until an update arrives or the stream
// ends (cancel() of the manager, or stop() here). Ending any stream, or dropping it,
// stops the manager's updates until the stream is read again.
class SlidingWindowUpdateStream {
public:
    using Channel = platform::Channel<SlidingWindowTranscriptionUpdate>;
    SlidingWindowUpdateStream(std::shared_ptr<Channel> channel, std::function<void()> onTermination);
    ~SlidingWindowUpdateStream();
    SlidingWindowUpdateStream(const SlidingWindowUpdateStream&) = delete;
    SlidingWindowUpdateStream& operator=(const SlidingWindowUpdateStream&) = delete;

    std::optional<SlidingWindowTranscriptionUpdate> next();
    // An update already there, without waiting.
    std::optional<SlidingWindowTranscriptionUpdate> tryNext();
    void stop();
    bool isFinished() const;

private:
    void terminate();
    std::shared_ptr<Channel> channel_;
    std::function<void()> onTermination_;
    std::once_flag terminated_;
};

class SlidingWindowAsrManager {
public:
    // `clock` (the system clock when null) times windows and stamps updates.
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults(),
                                     platform::Clock* clock = nullptr);
    // Cancels and waits for the recognition task.
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }

    // Downloads (when missing) and loads the v3 int8 set from `to` or the default folder.
    void loadModels(const std::optional<std::filesystem::path>& to = std::nullopt,
                    const DownloadUtils::ProgressHandler& progressHandler = {});
    // Installs a loaded set in a new offline recogniser.
    void loadModels(const AsrModels& models);

    // Validates the configuration, needs models (notInitialized), renews the decoder
    // state and starts the recognition task.
    void startStreaming(AudioSource source);
    // Hands the buffer to the recognition task; never waits, never fails.
    void streamAudio(AudioPCMBuffer buffer);
    // A new update stream; updates go to the newest one.
    std::shared_ptr<SlidingWindowUpdateStream> transcriptionUpdates();

    // Ends the input, waits until every buffer is recognised and returns the transcript.
    // Throws the last window error when every window failed.
    std::string finish();
    // Clears transcripts and window state for a new utterance.
    void reset();
    // Releases the offline recogniser after cancel().
    void cleanup();
    // Ends input and updates without waiting.
    void cancel();

    // Rescores every window confirmed after it returns against `vocabulary`: builds a
    // keyword spotter over `ctcModels` and a rescorer whose CTC tokenizer comes from the
    // models' default cache folder. Throws the tokenizer's load error; a failed call
    // leaves the earlier boosting (or none) in force, unchanged.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
    // Both a vocabulary and a rescorer are in place.
    bool isVocabularyBoostingEnabled() const;
    // The size tuning of the configured vocabulary (none before a successful configuration).
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig() const;

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    int processedChunks() const;
    int failedWindowCount() const;

    // Encoder frame indices of a window moved onto the stream's time line.
    static std::vector<int> applyGlobalFrameOffset(const std::vector<int>& frames, std::int64_t windowStartSample);

private:
    void recognitionLoop(std::stop_token stop);
    void appendSamplesAndProcess(std::vector<float> samples, std::stop_token stop);
    void flushRemaining(std::stop_token stop);
    void processWindow(std::vector<float> window, std::int64_t windowStartSample, bool isLastChunk,
                       std::stop_token stop);
    // Under the lock.
    void advanceWindow(std::int64_t centreLength);
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);
    // The boosting in force, copied out under the lock so a rescoring runs without it.
    struct Boosting {
        std::shared_ptr<const CtcKeywordSpotter> spotter;
        std::shared_ptr<const VocabularyRescorer> rescorer;
        std::shared_ptr<const CustomVocabularyContext> vocabulary;
        std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig;
    };
    // None when boosting is off, the window has no token timings, spotting fails or
    // finds nothing to change. Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
        const Boosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
        const std::vector<float>& windowSamples);
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    void emit(const SlidingWindowTranscriptionUpdate& update);

    AppLogger logger_;
    AudioConverter audioConverter_;
    SlidingWindowAsrConfig config_;
    platform::Clock* clock_;
    const std::int64_t centre_;
    const std::int64_t left_;
    const std::int64_t right_;

    std::shared_ptr<platform::Channel<AudioPCMBuffer>> input_;
    // The stored update channel; streams reach it weakly to clear it when they end.
    struct UpdateSlot {
        std::mutex mutex;
        std::shared_ptr<SlidingWindowUpdateStream::Channel> channel;
    };
    std::shared_ptr<UpdateSlot> updates_;

    mutable std::mutex mutex_;
    std::shared_ptr<AsrManager> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    int processedChunks_ = 0;
    int failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::uint64_t generation_ = 0;
    // Vocabulary boosting; kept across reset() and cleanup().
    Boosting boosting_;

    // Tasks: the current one and earlier ones still draining (joined on destruction).
    std::mutex taskMutex_;
    std::optional<std::jthread> recognizerTask_;
    std::vector<std::jthread> retiredTasks_;
};

}  // namespace sonorin
