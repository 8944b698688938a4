// Decoding of long recordings: the parallel chunk workers and dual-decode arbitration.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "Platform/Core/NumberFormat.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/CancellationError.h"
#include "Sonorin/ASR/Offline/ChunkProcessor.h"
#include "Sonorin/ASR/Offline/OfflineText.h"
#include "Sonorin/Shared/MLArrayCache.h"

namespace sonorin {

namespace {

// The tokens of a decoded window as timed tokens; empty without tokens or frames.
std::vector<TimedToken> timedTokens(const AsrManager::InferenceResult& inference) {
    const TdtHypothesis& h = inference.hypothesis;
    // A window with no tokens, or one whose encoder produced no frames, yields an empty list
    // rather than an error.
    if (h.ySequence.empty() || inference.encoderSequenceLength == 0) return {};
    const std::size_t n = h.ySequence.size();
    // Ids, timestamps and confidences must line up one to one, or the result is rejected;
    // durations are optional.
    if (h.timestamps.size() != n || h.tokenConfidences.size() != n)
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    // When the duration count differs from the token count, every token gets duration 0 instead of
    // failing the whole window.
    const bool durationsAligned = h.tokenDurations.size() == n;
    std::vector<TimedToken> tokens;
    tokens.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i],
                          durationsAligned ? h.tokenDurations[i] : 0});
    return tokens;
}

// One ASRResult from the chunk token lists in chunk order.
ASRResult assembleResult(const ChunkProcessor& processor, AsrManager& manager,
                         const std::vector<std::vector<TimedToken>>& lists, platform::MonotonicTime startTime) {
    // Lists are merged left to right, merge(merge(L0, L1), L2) for three chunks; no lists leave
    // the result empty and one list is taken as it is.
    std::vector<TimedToken> merged;
    if (lists.size() == 1) {
        merged = lists.front();
    } else if (lists.size() >= 2) {
        const auto vocabulary = manager.vocabularySnapshot();
        // The splice-safe ids are worked out once from a single vocabulary snapshot and reused for
        // every pairwise merge.
        const ChunkProcessor::SpliceSafeIds ids = ChunkProcessor::spliceSafeTokenIds(*vocabulary);
        merged = lists.front();
        for (std::size_t i = 1; i < lists.size(); ++i) merged = processor.mergeChunks(merged, lists[i], ids);
    }
    // The stable sort puts tokens on one time line while tokens with equal timestamps keep the
    // order the merge gave them.
    if (merged.size() > 1)
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const TimedToken& t : merged) {
        ids.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    // The time is taken before the text and timings are built, so that conversion work is not
    // counted as processing time.
    const double processingTime = platform::toSeconds(manager.clock().now() - startTime);
    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence =
        manager.calculateConfidence(static_cast<int>(ids.size()), offlinetext::isBlank(result.text), confidences);
    // The length comes from the sample count, not the tokens: 480000 samples at a sample rate of
    // 16000 give 30 seconds.
    result.duration = static_cast<double>(processor.totalSamples) / static_cast<double>(manager.config().sampleRate);
    result.processingTime = processingTime;
    return result;
}

// Carries the chunk's slot index back to the collector, and the worker index so that the worker
// can be marked free again.
struct TaskResult {
    int index = 0;
    std::vector<TimedToken> tokens;
    int workerIndex = 0;
};

// Chunk tasks on one thread per worker of the pool (made when the worker first gets a
// chunk), so that a worker decodes one chunk at a time and threads are not made per
// chunk. Finished tasks are handed out in completion order. Destroying the group cancels
// the unfinished tasks and waits for every thread to end.
class ChunkTaskGroup {
public:
    // Exactly one of result and error is meaningful: error is set when the body threw, and result
    // is then left default.
    struct Completion {
        int index = 0;
        TaskResult result;
        std::exception_ptr error;
    };
    using Body = std::function<TaskResult(std::stop_token)>;

    // The callback forwards a stop on the caller's token to source_, so every task token sees it;
    // source_ is declared first, so it already exists if the callback fires at once.
    explicit ChunkTaskGroup(const std::stop_token& callerStop) : callerLink_(callerStop, Canceller{&source_}) {}
    ~ChunkTaskGroup() {
        // Running bodies see the stop first, so a prediction in progress can end early instead of
        // delaying the join.
        source_.request_stop();
        for (auto& worker : workers_) {
            if (!worker) continue;
            {
                std::lock_guard lock(worker->mutex);
                // Setting closing under the worker's lock makes sure a worker waiting in run()
                // sees it when woken. A task that was handed over but never started is dropped.
                worker->closing = true;
            }
            worker->cv.notify_all();
            // Move-assigning an empty jthread requests a stop and joins, so no worker can touch
            // the group after this destructor returns.
            worker->thread = {};  // joins
        }
    }
    ChunkTaskGroup(const ChunkTaskGroup&) = delete;
    ChunkTaskGroup& operator=(const ChunkTaskGroup&) = delete;

    // Hands chunk `index` to worker `worker`, which must be idle.
    void launch(int worker, int index, Body body) {
        // Growing the vector leaves null slots for workers that never got a chunk; the destructor
        // skips them.
        if (static_cast<std::size_t>(worker) >= workers_.size()) workers_.resize(static_cast<std::size_t>(worker) + 1);
        auto& slot = workers_[static_cast<std::size_t>(worker)];
        if (!slot) {
            slot = std::make_unique<Worker>();
            // The thread keeps a raw Worker pointer. The unique_ptr keeps that address fixed even
            // when workers_ is resized later.
            slot->thread = std::jthread([this, w = slot.get()] { run(*w); });
        }
        {
            std::lock_guard lock(slot->mutex);
            // The slot holds one task. Handing a task to a busy worker would overwrite a pending
            // one, so callers launch only on workers from the free list.
            slot->task = Task{index, std::move(body)};
        }
        slot->cv.notify_all();
    }

    // Waits for the next finished task.
    Completion next() {
        // Blocks until some worker has pushed a result, so it must only be called while a task is
        // in flight, or it never returns.
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !completed_.empty(); });
        Completion completion = std::move(completed_.front());
        completed_.pop_front();
        return completion;
    }

private:
    struct Task {
        int index = 0;
        Body body;
    };
    struct Worker {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Task> task;
        bool closing = false;
        std::jthread thread;
    };
    struct Canceller {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };

    // One loop per worker thread: wait, take the single task, run it, publish its completion,
    // repeat. closing is checked before the task, so shutdown wins over pending work.
    void run(Worker& worker) {
        while (true) {
            Task task;
            {
                std::unique_lock lock(worker.mutex);
                worker.cv.wait(lock, [&] { return worker.task.has_value() || worker.closing; });
                if (worker.closing) return;
                task = std::move(*worker.task);
                worker.task.reset();
            }
            Completion completion;
            completion.index = task.index;
            try {
                // Every task gets a token from the shared source, so one stop, from the caller or
                // the destructor, reaches all chunks.
                completion.result = task.body(source_.get_token());
            } catch (...) {
                // The exception is carried back inside the completion, so it is rethrown on the
                // thread that calls next() and not lost on the worker.
                completion.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                completed_.push_back(std::move(completion));
            }
            cv_.notify_all();
        }
    }

    // The single stop source shared by all tasks. callerLink_ must be declared after it so that it
    // is built second and destroyed first.
    std::stop_source source_;
    std::stop_callback<Canceller> callerLink_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Completion> completed_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

ASRResult ChunkProcessor::process(AsrManager& manager, platform::MonotonicTime startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    // Worker pool: the manager and copies of it sharing its loaded models.
    const int poolSize = std::max(manager.parallelChunkConcurrency(), 1);
    std::vector<std::unique_ptr<AsrManager>> copies;
    std::vector<AsrManager*> pool{&manager};
    if (poolSize > 1) {
        for (int i = 1; i < poolSize; ++i) {
            auto copy = manager.makeWorkerClone();
            // If any clone cannot be made, all clones made so far are dropped and decoding runs on
            // the manager alone, not on a partial pool.
            if (!copy) {
                copies.clear();
                pool.assign(1, &manager);
                break;
            }
            pool.push_back(copy.get());
            copies.push_back(std::move(copy));
        }
        if (pool.size() == static_cast<std::size_t>(poolSize))
            logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    }

    const std::optional<AsrModelVersion> version = manager.modelVersion();
    // One decoder layer for tdtCtc110m; every other version, and an unknown one, gets two.
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    // Arbitration runs only for v3 without mel chunk context; every other case takes the parallel
    // path below.
    if (manager.dualDecodeArbitration() && !manager.melChunkContext() && version == AsrModelVersion::v3)
        return processWithDualDecodeArbitration(manager, pool, decoderLayers, kMaxModelSamples, version, startTime,
                                                progressHandler, language, stop);

    const ChunkLayout layout = chunkLayout(manager.melChunkContext(), version);
    // Silence-aligned starts are used for v3 without mel context, or whenever the layout has a
    // warm-up prefix; otherwise chunks start at fixed strides.
    const std::vector<ChunkStartDecision> starts =
        ((!manager.melChunkContext() && version == AsrModelVersion::v3) || layout.warmupPrefixSamples > 0)
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples > 0)
            : regularChunkStarts(layout.strideSamples);

    // One slot per launched chunk in launch order. Chunk i fills slot i whatever order the workers
    // finish in, which keeps the lists in chunk order for merging.
    std::vector<std::optional<std::vector<TimedToken>>> slots;
    std::deque<int> freeWorkers;
    for (int w = 0; w < static_cast<int>(pool.size()); ++w) freeWorkers.push_back(w);
    int inFlight = 0;

    ChunkTaskGroup group(stop);
    // Waits for one completion, rethrows its error on this thread, stores its tokens and frees its
    // worker. It does nothing when no task is in flight.
    auto collectNextResult = [&] {
        if (inFlight == 0) return;
        ChunkTaskGroup::Completion completion = group.next();
        if (completion.error) std::rethrow_exception(completion.error);
        slots[static_cast<std::size_t>(completion.result.index)] = std::move(completion.result.tokens);
        freeWorkers.push_back(completion.result.workerIndex);
        --inFlight;
    };

    int i = 0;
    long long s = starts.front().start;
    bool useWarmup = starts.front().useWarmupPrefix;
    while (true) {
        checkCancellation(stop);
        // The warm-up prefix applies only after the first chunk and is capped at s, so the read
        // never starts before sample 0: with s = 4000 and a prefix of 8960, warm is 4000.
        const long long warm = (i > 0 && useWarmup) ? std::min<long long>(s, layout.warmupPrefixSamples) : 0;
        // The body shrinks by the prefix so that prefix plus body stays one chunk long, but it is
        // always at least one frame.
        const long long nominalEnd = s + std::max<long long>(layout.chunkSamples - warm, kFrameSamples);
        const long long end = std::min<long long>(nominalEnd, totalSamples);
        if (s >= end) break;
        // A warm-up prefix takes the place of the mel context; the first chunk, with no prefix,
        // gets no left context.
        const long long leftContext = warm >= 1 ? warm : (i > 0 ? layout.melContextSamples : 0);
        const long long readStart = s - leftContext;
        const auto readCount = static_cast<int>(end - readStart);
        // The chunk is read straight into a model input array from the shared pool (the
        // samples, then zeros up to one model window), which the inference step hands
        // back to the pool: the audio is copied once, and long recordings reuse the same
        // few arrays.
        const std::size_t windowSize = static_cast<std::size_t>(std::max(readCount, kMaxModelSamples));
        // The array is at least one model window wide, and wider only if the read itself is
        // longer.
        const platform::ml::MultiArray buffer =
            sharedMLArrayCache().getArray({1, windowSize}, platform::ml::MultiArrayDataType::float32);
        float* const samples = buffer.data<float>();
        const int available = sampleSource->sampleCount();
        // delivered counts the samples the source really holds inside the read range: with 1000
        // available, readStart 800 and readCount 500, it is 200.
        const int delivered =
            readStart < available ? static_cast<int>(std::min<long long>(readCount, available - std::max(readStart, 0LL))) : 0;
        try {
            sampleSource->copySamples(std::span<float>(samples, static_cast<std::size_t>(readCount)),
                                      static_cast<int>(readStart), readCount);
        } catch (...) {
            sharedMLArrayCache().returnArray(buffer);
            throw;
        }
        // Everything past the delivered samples is zeroed up to the window's end. This covers both
        // the padding and any part of the read the source could not supply.
        std::fill(samples + std::max(delivered, 0), samples + windowSize, 0.0f);

        // With every worker busy, this waits for one completion so that a worker becomes free
        // before the next launch.
        if (freeWorkers.empty()) collectNextResult();
        if (freeWorkers.empty()) freeWorkers.push_back(0);
        const int w = freeWorkers.front();
        freeWorkers.pop_front();
        slots.emplace_back();

        // The decoder is told about the mel context only when there is no warm-up prefix; the
        // prefix case is handled through emitAfterFrame instead.
        const int contextSamples = (i > 0 && warm < 1) ? layout.melContextSamples : 0;
        const bool isLastChunk = nominalEnd >= totalSamples;
        // The buffer's frame 0 is the recording's frame readStart / 1280, context or
        // warm-up prefix included, so its tokens land on the recording's time line.
        const long long frameOrigin = readStart;
        // With a prefix, decoding starts at buffer frame 0 but tokens are kept only from the
        // chunk's own start frame on: s = 128000 gives frame 100.
        const std::optional<int> emitAfterFrame =
            warm >= 1 ? std::optional<int>(static_cast<int>(s / kFrameSamples)) : std::nullopt;
        const std::optional<int> initialTimeIndex = warm >= 1 ? std::optional<int>(0) : std::nullopt;
        AsrManager* worker = pool[static_cast<std::size_t>(w)];
        // The body captures by value (buffer, indices, worker pointer and frame settings), so it
        // does not depend on this loop's variables that change on the next pass.
        group.launch(w, i, [=](std::stop_token taskStop) -> TaskResult {
            TdtDecoderState state = TdtDecoderState::make(decoderLayers);
            state.reset();
            // An empty read still returns the array to the pool and yields an empty token list for
            // its slot.
            if (readCount == 0) {
                sharedMLArrayCache().returnArray(buffer);
                return TaskResult{i, {}, w};
            }
            // Every frame of the buffer that holds audio, counted from the buffer's frame 0
            // as the decoder indexes them (the context frames before the start included),
            // so that the buffer's last frame, the recording's last one for the last chunk,
            // is decoded.
            const int actualAudioFrames = (readCount + kFrameSamples - 1) / kFrameSamples;
            const AsrManager::InferenceResult inference = worker->executeMLInferenceWithTimings(
                buffer, state,
                {.originalLength = readCount,
                 .actualAudioFrames = actualAudioFrames,
                 .contextFrameAdjustment = contextSamples / kFrameSamples,
                 .isLastChunk = isLastChunk,
                 .globalFrameOffset = static_cast<int>(frameOrigin / kFrameSamples),
                 .language = language,
                 .emitTokensAfterGlobalFrame = emitAfterFrame,
                 .initialTimeIndexOverride = initialTimeIndex},
                taskStop);
            return TaskResult{i, timedTokens(inference), w};
        });
        ++inFlight;

        // Progress is reported only for chunks before the last, as the fraction of the recording
        // read so far.
        if (progressHandler && nominalEnd < totalSamples)
            progressHandler(std::clamp(static_cast<double>(end) / static_cast<double>(totalSamples), 0.0, 1.0));
        if (nominalEnd >= totalSamples) break;

        // When the start plan runs out, the next chunk starts one stride further on, with no
        // warm-up.
        ChunkStartDecision next{static_cast<int>(s + layout.strideSamples), false};
        if (static_cast<std::size_t>(i + 1) < starts.size()) next = starts[static_cast<std::size_t>(i + 1)];
        // Collecting here while all workers are busy keeps at most pool-size chunks in flight, and
        // so at most that many pooled arrays.
        if (freeWorkers.empty() && inFlight > 0) collectNextResult();
        if (next.start >= totalSamples) break;
        ++i;
        s = next.start;
        useWarmup = next.useWarmupPrefix;
    }
    // Drains the remaining chunks, checking for cancellation between completions.
    while (inFlight > 0) {
        checkCancellation(stop);
        collectNextResult();
    }

    std::vector<std::vector<TimedToken>> lists;
    for (auto& slot : slots)
        if (slot) lists.push_back(std::move(*slot));
    return assembleResult(*this, manager, lists, startTime);
}

// ---- dual-decode arbitration

namespace {

// 187 frames of 1280 samples each.
constexpr int kArbitrationChunkSamples = 239360;  // 187 encoder frames
// 7 frames of 1280 samples each.
constexpr int kMaxWarmupPrefixSamples = 8960;     // 7 encoder frames

}  // namespace

ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                                           int decoderLayers, int maxModelSamples,
                                                           std::optional<AsrModelVersion> /*modelVersion*/,
                                                           platform::MonotonicTime startTime,
                                                           const ProgressHandler& progressHandler,
                                                           std::optional<Language> language,
                                                           std::stop_token stop) const {
    // Arbitration decodes one chunk at a time on the first pool worker, or on the manager when the
    // pool is empty.
    AsrManager& worker = workers.empty() ? manager : *workers.front();

    auto decodeOneChunk = [&](long long start, long long warmup) -> std::vector<TimedToken> {
        // As in the parallel path, the prefix comes out of the chunk's length, so a window never
        // exceeds kArbitrationChunkSamples.
        const long long body = std::max<long long>(kArbitrationChunkSamples - warmup, kFrameSamples);
        const long long end = std::min<long long>(start + body, totalSamples);
        if (start >= end) return {};
        const long long readStart = start - warmup;
        const long long count = end - readStart;
        std::vector<float> samples;
        // The reserve covers the later padding to the model window, so the resize below does not
        // reallocate.
        samples.reserve(static_cast<std::size_t>(std::max<long long>(count, maxModelSamples)));
        samples.resize(static_cast<std::size_t>(count), 0.0f);
        sampleSource->copySamples(samples, static_cast<int>(readStart), static_cast<int>(count));
        TdtDecoderState state = TdtDecoderState::make(decoderLayers);
        state.reset();
        if (count < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
        // Rounds up to whole frames, so the final partial frame is decoded.
        const int actualAudioFrames = static_cast<int>(std::ceil(static_cast<double>(count) / kFrameSamples));
        // With a warm-up prefix, decoding starts at the buffer's first frame and only the
        // tokens from the chunk's own start on are recorded.
        const AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(
            samples, state,
            {.originalLength = static_cast<int>(count),
             .actualAudioFrames = actualAudioFrames,
             .isLastChunk = start + body >= totalSamples,
             .globalFrameOffset = static_cast<int>(readStart / kFrameSamples),
             .language = language,
             .emitTokensAfterGlobalFrame =
                 warmup >= 1 ? std::optional<int>(static_cast<int>(start / kFrameSamples)) : std::nullopt,
             .initialTimeIndexOverride = warmup >= 1 ? std::optional<int>(0) : std::nullopt},
            stop);
        return timedTokens(inference);
    };

    const int stride = strideSamples(kArbitrationChunkSamples);
    // Plan A is silence-aligned with no prefix, plan B is silence-aligned with warm-up prefixes,
    // and plan C uses regular strides.
    const std::vector<ChunkStartDecision> planA = silenceAlignedChunkStarts(kArbitrationChunkSamples, stride, false);
    const std::vector<ChunkStartDecision> planB = silenceAlignedChunkStarts(kArbitrationChunkSamples, stride, true);
    const std::vector<ChunkStartDecision> planC = regularChunkStarts(stride);
    const int countA = static_cast<int>(planA.size());
    const int countB = static_cast<int>(planB.size());
    const int countC = static_cast<int>(planC.size());

    std::vector<std::vector<TimedToken>> results;
    results.reserve(static_cast<std::size_t>(countA));
    // With no chunk starts at all, the result is assembled from no lists.
    if (countA == 0) return assembleResult(*this, manager, results, startTime);

    auto report = [&](double fraction) {
        if (progressHandler) progressHandler(std::min(fraction, 1.0));
    };
    // The first chunk is decoded once, from plan A's first start with no prefix, and kept for
    // whichever plan is chosen.
    results.push_back(decodeOneChunk(planA[0].start, 0));
    report(1.0 / countA);

    // Up to three chunks after the first are probed under each plan; a three-chunk recording gives
    // probeEnd 2.
    const int probeEnd = std::min(countA - 1, 3);
    std::vector<std::vector<TimedToken>> probeA, probeB, probeC;
    int nA = 0, nB = 0, nC = 0;
    float sumA = 0, sumB = 0, sumC = 0;
    auto add = [](const std::vector<TimedToken>& list, int& n, float& sum) {
        n += static_cast<int>(list.size());
        for (const TimedToken& t : list) sum += t.confidence;
    };
    if (probeEnd > 0) {
        checkCancellation(stop);
        for (int i = 1; i <= probeEnd; ++i) {
            const auto index = static_cast<std::size_t>(i);
            std::vector<TimedToken> a = decodeOneChunk(planA[index].start, 0);
            std::vector<TimedToken> b;
            if (i < countB) {
                const long long d = planB[index].start;
                const long long prefix = planB[index].useWarmupPrefix ? std::min<long long>(d, kMaxWarmupPrefixSamples) : 0;
                // B reuses A's tokens when B has no chunk there, or starts at the same place
                // without a prefix, which avoids decoding the same window twice.
                b = (prefix == 0 && d == planA[index].start) ? a : decodeOneChunk(d, prefix);
            } else {
                b = a;
            }
            std::vector<TimedToken> c =
                (i < countC && planC[index].start != planA[index].start) ? decodeOneChunk(planC[index].start, 0) : a;
            add(a, nA, sumA);
            add(b, nB, sumB);
            add(c, nC, sumC);
            probeA.push_back(std::move(a));
            probeB.push_back(std::move(b));
            probeC.push_back(std::move(c));
            if (i < probeEnd) checkCancellation(stop);
        }
    }

    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    // A plan with no tokens gets a mean of minus infinity, so it never wins a confidence
    // comparison.
    const float meanA = nA > 0 ? sumA / static_cast<float>(nA) : negativeInfinity;
    const float meanB = nB > 0 ? sumB / static_cast<float>(nB) : negativeInfinity;
    const float meanC = nC > 0 ? sumC / static_cast<float>(nC) : negativeInfinity;
    // Token counts relative to A; both ratios are 1 when A found nothing.
    const float ratioBA = nA > 0 ? static_cast<float>(nB) / static_cast<float>(nA) : 1.0f;
    const float ratioCA = nA > 0 ? static_cast<float>(nC) / static_cast<float>(nA) : 1.0f;
    // Half the overlap measured in 80 ms frames: an overlap of 2 seconds gives 25 frames, so a
    // tolerance of 12.
    const int tolerance = static_cast<int>(overlapSeconds / 0.08) / 2;
    int agreed = 0;
    // Counts A's probe tokens that C also produced in the same chunk, with the same id and a
    // timestamp within the tolerance.
    for (std::size_t j = 0; j < probeA.size(); ++j) {
        for (const TimedToken& t : probeA[j]) {
            const bool found = std::any_of(probeC[j].begin(), probeC[j].end(), [&](const TimedToken& u) {
                return u.token == t.token && std::abs(t.timestamp - u.timestamp) <= tolerance;
            });
            if (found) ++agreed;
        }
    }
    const float cAgree = nA > 0 ? static_cast<float>(agreed) / static_cast<float>(nA) : 1.0f;

    char plan = 'A';
    // C wins only if it finds at least 15% more tokens, agrees on at least 75% of A's tokens, and
    // has a mean confidence within 0.03 of A's.
    if (nA > 0 && ratioCA >= 1.15f && cAgree >= 0.75f && meanC >= meanA - 0.03f && meanC <= meanA + 0.03f) {
        plan = 'C';
    } else if (nA > 0 && ratioBA < 0.6f) {
        plan = 'A';
    } else if (ratioBA > 0.9f) {
        // An empty A lands here, since ratioBA is then 1.
        plan = 'A';
    } else {
        plan = meanA + 0.001f < meanB ? 'B' : 'A';
    }

    using platform::formatNumber;
    AppLogger("ChunkProcessor")
        .debug("[dual-decode probe] A=(n=" + formatNumber(nA) + ", conf=" + formatNumber(meanA) + ") B=(n=" +
               formatNumber(nB) + ", conf=" + formatNumber(meanB) + ") C=(n=" + formatNumber(nC) +
               ", conf=" + formatNumber(meanC) + ") B/A=" + formatNumber(ratioBA) + " C/A=" + formatNumber(ratioCA) +
               " C-agree=" + formatNumber(cAgree) + " -> " + std::string(1, plan));

    // The chosen plan's probe results are reused, not decoded again, after the shared first chunk.
    const auto& chosenProbe = plan == 'A' ? probeA : plan == 'B' ? probeB : probeC;
    for (const auto& list : chosenProbe) results.push_back(list);
    if (countA >= 2) report(static_cast<double>(probeEnd + 1) / countA);

    const auto& chosen = plan == 'A' ? planA : plan == 'B' ? planB : planC;
    // Only plan B uses prefixes, each capped at 8960 samples and at the chunk's start.
    auto prefixAt = [&](std::size_t k) -> long long {
        return (plan == 'B' && chosen[k].useWarmupPrefix) ? std::min<long long>(chosen[k].start, kMaxWarmupPrefixSamples)
                                                          : 0;
    };
    // The window decoded last so far: the chosen plan's last probe position (plan A's
    // where the chosen plan had none there).
    const auto lastProbe = static_cast<std::size_t>(probeEnd);
    long long lastStart = lastProbe < chosen.size() ? chosen[lastProbe].start : planA[lastProbe].start;
    long long lastPrefix = lastProbe < chosen.size() ? prefixAt(lastProbe) : 0;
    std::size_t k = lastProbe + 1;
    // Decodes the chosen plan's remaining chunks in order; the fraction stays relative to plan A's
    // count.
    for (; k < chosen.size(); ++k) {
        checkCancellation(stop);
        lastStart = chosen[k].start;
        lastPrefix = prefixAt(k);
        results.push_back(decodeOneChunk(lastStart, lastPrefix));
        report(static_cast<double>(k + 1) / countA);
    }
    // Silence-aligned starts sit up to 50 frames before their targets, so a plan's last
    // window can end before the recording does: carry on a stride at a time until the
    // last sample has been decoded, or the words at the end would be lost.
    while (lastStart + std::max<long long>(kArbitrationChunkSamples - lastPrefix, kFrameSamples) < totalSamples) {
        checkCancellation(stop);
        // Extra windows step by the regular stride without a prefix. Their progress can go past
        // countA, but report caps it at 1.
        lastStart += stride;
        lastPrefix = 0;
        results.push_back(decodeOneChunk(lastStart, 0));
        report(static_cast<double>(++k) / countA);
    }
    return assembleResult(*this, manager, results, startTime);
}

}  // namespace sonorin
