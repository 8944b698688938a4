/*
 * Implements the Parakeet engine. Each public call forwards to a static coroutine on the Impl that
 * first moves to the engine's own serial executor, where the loaded flag, the shared load and the
 * warm flag are kept. Loading downloads the v3 int8 model set, loads it and hands it to the
 * recogniser, each step offloaded, with the recogniser guarded by a mutex. Transcription checks
 * length and readiness, runs the recogniser with a fresh decoder state, logs the time and cleans
 * "<unk>" marks from the result. The sanitiser turns a mark standing between words into "&" and
 * otherwise drops it along with the white space before it.
 */
#include "Voxelle/Core/ParakeetEngine.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include "Platform/Core/Executor.h"
#include "Platform/Core/NumberFormat.h"
#include "Platform/Log/Log.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/ASR/Offline/TdtDecoderState.h"
#include "Sonorin/Shared/Language.h"
#include "Voxelle/Core/EngineLoad.h"
#include "Voxelle/Core/TranscriptionLog.h"

namespace voxelle {

namespace {

// The length of the silent buffer a warm-up transcribes. If it fell below
// kMinimumTranscriptionSamples, the warm-up inference would be rejected as too short and the error
// swallowed.
constexpr std::size_t kWarmUpSamples = 8000;

}  // namespace

// ---------------------------------------------------------------------------------

struct ParakeetEngine::Impl {
    std::shared_ptr<sonorin::AsrManager> manager;
    // Const, so it is read without the executor, by modelsOnDisk() and the download lambda.
    const std::filesystem::path modelFolder;
    platform::Clock* clock;
    platform::Signposter signposter;
    // The recogniser runs one call at a time.
    std::mutex managerMutex;
    // Everything below is touched only on `executor`.
    bool modelsLoaded = false;
    EngineLoad loading;
    // Set by the first transcription, failed or not, and used to label timings warm or cold. A
    // warm-up's silent inference sets it, so a later dictation logs as warm.
    bool didWarmInference = false;
    // Last member: its thread ends before the rest goes.
    platform::SerialExecutor executor{"com.voxelle.engine.parakeet"};

    Impl(std::shared_ptr<sonorin::AsrManager> m, std::filesystem::path folder, platform::Clock& c)
        : manager(std::move(m)), modelFolder(std::move(folder)), clock(&c), signposter(transcriptionLogger(), clock) {}

    // Any exception from the model check counts as not on disk, so this never throws.
    bool modelsOnDisk() const {
        try {
            return sonorin::AsrModels::modelsExist(modelFolder, sonorin::AsrModelVersion::v3,
                                                   sonorin::ParakeetEncoderPrecision::int8);
        } catch (...) {
            return false;
        }
    }

    // Download, load and hand the set to the recogniser; runs on the executor.
    static platform::Task<void> loadRoutine(std::shared_ptr<Impl> self, Progress progress) {
        sonorin::DownloadUtils::ProgressHandler handler;
        if (progress)
            handler = [progress](const sonorin::DownloadUtils::DownloadProgress& p) { progress(p.fractionCompleted); };
        auto download = [folder = self->modelFolder, handler] {
            return sonorin::AsrModels::download(folder, false, sonorin::AsrModelVersion::v3,
                                                sonorin::ParakeetEncoderPrecision::int8, handler);
        };
        // The download returns the folder the set ended up in, and the load step reads from that
        // folder.
        std::filesystem::path folder = co_await platform::offload(std::move(download));
        auto load = [folder, handler] {
            return sonorin::AsrModels::load(folder, std::nullopt, sonorin::AsrModelVersion::v3,
                                            sonorin::ParakeetEncoderPrecision::int8, std::nullopt, handler);
        };
        sonorin::AsrModels models = co_await platform::offload(std::move(load));
        auto adopt = [self, models] {
            std::lock_guard lock(self->managerMutex);
            self->manager->loadModels(models);
        };
        co_await platform::offload(std::move(adopt));
        self->modelsLoaded = true;
    }

    static platform::Task<bool> isReadyOn(std::shared_ptr<Impl> self) {
        co_await platform::resumeOn(self->executor);
        co_return self->modelsLoaded;
    }

    // If the models are already loaded, this reports 1.0 at once. Otherwise concurrent prepare and
    // warm-up calls share one load through `loading`, and 1.0 is reported after it.
    static platform::Task<void> prepareOn(std::shared_ptr<Impl> self, Progress progress) {
        co_await platform::resumeOn(self->executor);
        if (self->modelsLoaded) {
            if (progress) progress(1.0);
            co_return;
        }
        co_await self->loading.joinOrStartAndWait(self->executor, [&] { return loadRoutine(self, progress); });
        if (progress) progress(1.0);
    }

    static platform::Task<std::string> transcribeOn(std::shared_ptr<Impl> self, std::vector<float> samples) {
        // The awaiting task's cancellation reaches the recogniser, which checks it before
        // each model call.
        const platform::CancellationToken cancellation = co_await platform::currentCancellation();
        co_await platform::resumeOn(self->executor);
        // Checked on the executor in this order, so a short buffer fails as too short even when no
        // model is loaded.
        if (samples.size() < kMinimumTranscriptionSamples) throw TranscriptionError::audioTooShort();
        if (!self->modelsLoaded) throw TranscriptionError::engineNotReady();

        // Each transcription gets a fresh decoder state of this many layers, so no decoding state
        // carries over between calls.
        const int layers = self->manager->decoderLayerCount();
        const bool warm = self->didWarmInference;
        platform::SignpostInterval interval = self->signposter.beginInterval("transcribe", warm ? "warm" : "cold");
        const auto began = self->clock->now();
        self->didWarmInference = true;  // a failed first inference counts too
        const long count = static_cast<long>(samples.size());

        // The lock is held for the whole recognition, so a warm-up inference and a dictation never
        // run the recogniser at once.
        auto job = [self, samples = std::move(samples), layers, stop = cancellation.stopToken()]() -> std::string {
            std::lock_guard lock(self->managerMutex);
            sonorin::TdtDecoderState state = sonorin::TdtDecoderState::make(layers);
            return self->manager->transcribe(samples, state, sonorin::Language::english, stop).text;
        };
        std::string text;
        std::exception_ptr error;
        // The error is held until the interval is closed and the time logged, so failed calls are
        // timed too; it is rethrown afterwards.
        try {
            text = co_await platform::offload(std::move(job));
        } catch (...) {
            error = std::current_exception();
        }
        interval.end();
        const double ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(self->clock->now() - began).count()) /
            1'000'000.0;
        // Precision 0 prints whole milliseconds; 412.7 ms logs as 413.
        transcriptionLogger().notice(platform::format("transcribe %s: %.*f ms, %ld samples", warm ? "warm" : "COLD", 0, ms, count));
        if (error) std::rethrow_exception(error);
        co_return UnknownTokenSanitiser::clean(text);
    }

    // If the set is on disk but not loaded, this loads it, joining any load already running, then
    // transcribes a silent buffer. Cancellation is checked only after the load, so a cancelled
    // warm-up may still finish loading the models.
    static platform::Task<void> warmUpOn(std::shared_ptr<Impl> self) {
        co_await platform::resumeOn(self->executor);
        // A warm-up never downloads: without the model set on disk there is nothing to do.
        if (!self->modelsOnDisk()) co_return;
        if (!self->modelsLoaded) {
            std::shared_ptr<EngineLoad::Run> load =
                self->loading.joinOrStart(self->executor, [&] { return loadRoutine(self, {}); });
            co_await load->handle.join();  // a failed load is ignored here
        }
        const platform::CancellationToken token = co_await platform::currentCancellation();
        // Also covers a load that failed, since modelsLoaded then stays false.
        if (!self->modelsLoaded || token.isCancelled()) co_return;
        try {
            (void)co_await transcribeOn(self, std::vector<float>(kWarmUpSamples, 0.0f));
        } catch (...) {
        }
        transcriptionLogger().notice("warm-up inference complete");
    }
};

ParakeetEngine::ParakeetEngine(std::shared_ptr<sonorin::AsrManager> manager, std::filesystem::path modelFolder,
                               platform::Clock& clock)
    : impl_(std::make_shared<Impl>(std::move(manager), std::move(modelFolder), clock)) {}

ParakeetEngine::~ParakeetEngine() = default;

std::string_view ParakeetEngine::displayName() const { return "Parakeet"; }
// Every call holds the engine's state until it ends, so that releasing the engine while a
// call (a launch warm-up, say) still runs leaves that call to finish on live state.
platform::Task<bool> ParakeetEngine::isReady() { return Impl::isReadyOn(impl_); }
platform::Task<void> ParakeetEngine::prepare(Progress progress) { return Impl::prepareOn(impl_, std::move(progress)); }
platform::Task<std::string> ParakeetEngine::transcribe(std::vector<float> samples) {
    return Impl::transcribeOn(impl_, std::move(samples));
}
platform::Task<void> ParakeetEngine::warmUp() { return Impl::warmUpOn(impl_); }
const std::shared_ptr<sonorin::AsrManager>& ParakeetEngine::manager() const { return impl_->manager; }
const std::filesystem::path& ParakeetEngine::modelFolder() const { return impl_->modelFolder; }
bool ParakeetEngine::modelsOnDisk() const { return impl_->modelsOnDisk(); }

// ---------------------------------------------------------------------------------
// Unknown-token cleaning. Word characters are letters and numbers; whitespace is the
// White_Space property. "Characters" are judged by their first code point, and a
// trailing combining mark belongs to the character before it.

namespace {

// Traces: "A<unk>B" gives "A&B", "rock <unk> roll" gives "rock & roll", "hello <unk>." gives
// "hello." and "<unk> hi" gives "hi".
constexpr std::string_view kMark = "<unk>";

// Returns U_SENTINEL for an empty string; an ill-formed sequence also decodes to a negative value,
// which isWordCharacter and isWhitespace reject.
UChar32 firstCodePoint(std::string_view s) {
    if (s.empty()) return U_SENTINEL;
    UChar32 c = 0;
    std::int32_t i = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
    return c;
}

// The zero width joiner U+200D is grouped with the marks, so lastCharacter steps over it too.
bool isMark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 || c == 0x200D; }
bool isWordCharacter(UChar32 c) { return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }
bool isWhitespace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The base code point of the last character of `s`, skipping trailing combining marks.
UChar32 lastCharacter(std::string_view s) {
    auto end = static_cast<std::int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    UChar32 c = U_SENTINEL;
    while (end > 0) {
        // When the text is nothing but marks, the loop ends on the first of them, which is
        // returned.
        U8_PREV(bytes, 0, end, c);
        if (!isMark(c)) return c;
    }
    return c;
}

// Byte length of `s` without its trailing whitespace.
std::size_t trimmedEnd(std::string_view s) {
    // Walks back one code point at a time, returning 0 for text that is all white space.
    auto end = static_cast<std::int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    while (end > 0) {
        std::int32_t at = end;
        UChar32 c = 0;
        U8_PREV(bytes, 0, at, c);
        if (!isWhitespace(c)) break;
        end = at;
    }
    return static_cast<std::size_t>(end);
}

// Byte offset of the first non-whitespace character of `s` (its size when none).
std::size_t trimmedStart(std::string_view s) {
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    while (i < length) {
        std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (!isWhitespace(c)) break;
        i = at;
    }
    return static_cast<std::size_t>(i);
}

}  // namespace

// Text without the mark comes back unchanged and untrimmed; otherwise the result is trimmed at
// both ends. Each mark is judged against the output built so far. For example, in "A<unk><unk>B"
// the first mark sees "<" after it and is dropped, and the second then sees "A" and "B", giving
// "A&B".
std::string UnknownTokenSanitiser::clean(std::string_view text) {
    if (text.find(kMark) == std::string_view::npos) return std::string(text);

    std::string output;
    std::string_view remainder = text;
    for (std::size_t at = remainder.find(kMark); at != std::string_view::npos; at = remainder.find(kMark)) {
        output.append(remainder.substr(0, at));
        const std::string_view after = remainder.substr(at + kMark.size());
        remainder = after;

        // wordBefore and wordAfter decide the unspaced case. spacedWordBefore looks past trailing
        // white space in the output for the spaced case.
        const bool wordBefore = !output.empty() && isWordCharacter(lastCharacter(output));
        const bool wordAfter = !after.empty() && isWordCharacter(firstCodePoint(after));
        bool spacedWordBefore = false;
        if (!output.empty() && isWhitespace(lastCharacter(output))) {
            const std::size_t end = trimmedEnd(output);
            spacedWordBefore = end > 0 && isWordCharacter(lastCharacter(std::string_view(output).substr(0, end)));
        }

        bool ampersand = false;
        // The spaced case needs white space after the mark with a word beyond it, and a word
        // before white space in the output. So "A<unk> B" gets no "&" and reads "A B".
        if (!after.empty() && isWhitespace(firstCodePoint(after))) {
            const std::size_t next = trimmedStart(after);
            if (next < after.size()) ampersand = isWordCharacter(firstCodePoint(after.substr(next))) && spacedWordBefore;
        } else {
            ampersand = wordBefore && wordAfter;
        }

        // Without "&", trailing white space already in the output goes too, so no double space is
        // left where the mark was.
        if (ampersand)
            output += '&';
        else
            output.resize(trimmedEnd(output));
    }
    output.append(remainder);

    // Trims white space left at either end, such as that after a mark that opened the text.
    const std::size_t end = trimmedEnd(output);
    const std::size_t start = trimmedStart(std::string_view(output).substr(0, end));
    return output.substr(start, end - start);
}

}  // namespace voxelle
