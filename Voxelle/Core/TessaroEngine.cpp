/*
 * Runs the engine's operations as coroutines that first hop onto a private serial executor held in
 * a shared Impl, so each operation keeps that state alive while it runs. prepare checks the model
 * folder, downloads it on a worker when absent, creates the recogniser on a worker and publishes
 * it under a mutex. transcribe reads that published recogniser and runs decoding on a worker under
 * a second mutex. Result texts are joined and trimmed by the static helpers, and every folder path
 * derives from one download base.
 */
#include "Voxelle/Core/TessaroEngine.h"

#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "Platform/Core/Executor.h"
#include "Platform/Core/Paths.h"
#include "Platform/ML/ModelError.h"
#include "Tessaro/Core/Tessaro.h"
#include "Tessaro/Transcription/WhisperError.h"
#include "Voxelle/Core/EngineLoad.h"

namespace voxelle {

namespace {

const char* const kRepository = "Quorvel/tessaro-coreml";

// The six ASCII whitespace bytes; bytes of 128 and up are never blank, so UTF-8 text at the ends
// is kept intact.
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string blankTrimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isBlank(static_cast<unsigned char>(text[end - 1]))) --end;
    // An all-blank or empty text gives an empty string.
    return text.substr(begin, end - begin);
}

}  // namespace

struct TessaroEngine::Impl {
    // The download base; none: the standard one, recomputed on each use.
    const std::optional<std::filesystem::path> fixedBase;
    // The recogniser runs one call at a time.
    std::mutex runMutex;
    // Guards pipe, so loaded() can read it from any thread while loadRoutine publishes it.
    std::mutex pipeMutex;
    // Touched only on `executor`, except `pipe`'s reads under `pipeMutex`.
    std::shared_ptr<tessaro::Tessaro> pipe;
    EngineLoad loading;
    // Last member: its thread ends before the rest goes.
    platform::SerialExecutor executor{"com.voxelle.engine.whisper"};

    explicit Impl(std::optional<std::filesystem::path> base) : fixedBase(std::move(base)) {}

    // With no fixed base, the standard base is read again on each call.
    std::filesystem::path base() const { return fixedBase ? *fixedBase : downloadBase(); }

    static std::shared_ptr<tessaro::Tessaro> createRecogniser(const std::filesystem::path& base) {
        tessaro::TessaroConfig config;
        config.model = std::string(modelVariant);
        config.downloadBase = base;
        // The same path that modelsOnDisk and loadRoutine test, so the presence check and the load
        // look at one folder.
        config.modelFolder = localModelFolder(base).string();
        config.verbose = true;
        config.logLevel = keelward::Logging::LogLevel::info;
        config.load = true;
        config.download = true;
        config.useBackgroundDownloadSession = false;
        return tessaro::Tessaro::create(std::move(config));
    }

    static void download(const std::filesystem::path& base, const Progress& progress) {
        tessaro::Tessaro::download(std::string(modelVariant), base, false, kRepository, std::nullopt,
                                   tessaro::Constants::defaultRemoteEndpoint(), [progress](const keelward::Progress& p) {
                                       // A null callback drops the fractions; otherwise each
                                       // report forwards fractionCompleted.
                                       if (progress) progress(p.fractionCompleted());
                                   });
    }

    // self is taken by value, so Impl stays alive across every suspension of the routine.
    static platform::Task<void> loadRoutine(std::shared_ptr<Impl> self, std::filesystem::path base, Progress progress) {
        std::error_code ec;
        // An error examining the folder counts as absent and leads to a download.
        const bool present = std::filesystem::exists(localModelFolder(base), ec);
        if (!present) {
            auto fetch = [base, progress] { download(base, progress); };
            co_await platform::offload(std::move(fetch));
        }
        auto load = [base, present, progress]() -> std::shared_ptr<tessaro::Tessaro> {
            try {
                return createRecogniser(base);
            } catch (const tessaro::WhisperError& e) {
                // A folder left incomplete by an interrupted download: fetch what is
                // missing once and try again.
                if (!present || e.kind() != tessaro::WhisperError::Kind::modelsUnavailable) throw;
            } catch (const platform::ml::ModelError&) {
                if (!present) throw;
            }
            // One more download, then a second create whose errors are no longer caught.
            download(base, progress);
            return createRecogniser(base);
        };
        auto recogniser = co_await platform::offload(std::move(load));
        std::lock_guard lock(self->pipeMutex);
        // Published only after a successful create; a throw leaves pipe null, so a later prepare
        // finds nothing loaded.
        self->pipe = std::move(recogniser);
    }

    std::shared_ptr<tessaro::Tessaro> loaded() {
        std::lock_guard lock(pipeMutex);
        return pipe;
    }

    static platform::Task<bool> isReadyOn(std::shared_ptr<Impl> self) {
        co_await platform::resumeOn(self->executor);
        co_return self->loaded() != nullptr;
    }

    static platform::Task<void> prepareOn(std::shared_ptr<Impl> self, Progress progress) {
        co_await platform::resumeOn(self->executor);
        // Already loaded, so only the final progress is reported.
        if (self->loaded()) {
            if (progress) progress(1.0);
            co_return;
        }
        // Overlapping calls share one load through loading; each caller still reports 1.0 once its
        // wait completes.
        co_await self->loading.joinOrStartAndWait(self->executor,
                                                  [&] { return loadRoutine(self, self->base(), progress); });
        if (progress) progress(1.0);
    }

    static platform::Task<std::string> transcribeOn(std::shared_ptr<Impl> self, std::vector<float> samples) {
        // The caller's cancellation is taken before moving to the executor, and its stop token is
        // handed to the recogniser's transcribe.
        const platform::CancellationToken cancellation = co_await platform::currentCancellation();
        co_await platform::resumeOn(self->executor);
        // Length is checked before readiness, so a short clip reports audioTooShort even when
        // nothing is loaded.
        if (samples.size() < kMinimumTranscriptionSamples) throw TranscriptionError::audioTooShort();
        auto pipe = self->loaded();
        if (!pipe) throw TranscriptionError::engineNotReady();
        // The job holds its own reference to the recogniser, and the samples are moved in rather
        // than copied.
        auto job = [self, pipe, samples = std::move(samples), stop = cancellation.stopToken()]() {
            // runMutex keeps one transcription at a time across the worker threads that offload
            // uses.
            std::lock_guard lock(self->runMutex);
            return pipe->transcribe(samples, std::nullopt, {}, {}, stop);
        };
        auto results = co_await platform::offload(std::move(job));
        std::vector<std::string> texts;
        // One text per result, in result order.
        for (const auto& r : results) texts.push_back(r->text());
        co_return joinedText(texts);
    }
};

// No fixed base: modelFolder follows downloadBase() each time it is asked.
TessaroEngine::TessaroEngine() : impl_(std::make_shared<Impl>(std::nullopt)) {}
TessaroEngine::TessaroEngine(std::filesystem::path downloadBase)
    : impl_(std::make_shared<Impl>(std::move(downloadBase))) {}
TessaroEngine::~TessaroEngine() = default;

std::string_view TessaroEngine::displayName() const { return "Whisper"; }

platform::Task<bool> TessaroEngine::isReady() { return Impl::isReadyOn(impl_); }
platform::Task<void> TessaroEngine::prepare(Progress progress) { return Impl::prepareOn(impl_, std::move(progress)); }
platform::Task<std::string> TessaroEngine::transcribe(std::vector<float> samples) {
    return Impl::transcribeOn(impl_, std::move(samples));
}
// Nothing to warm up; all loading happens in prepare.
platform::Task<void> TessaroEngine::warmUp() { co_return; }

std::string TessaroEngine::joinedText(const std::vector<std::string>& texts) {
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) text += " ";
        text += texts[i];
    }
    // Inner blanks are kept: ["a ", " b"] becomes "a   b" with three spaces, while ["  Hi",
    // "there\n"] becomes "Hi there"; an empty list gives "".
    return blankTrimmed(text);
}

std::shared_ptr<tessaro::Tessaro> TessaroEngine::recogniser() const { return impl_->loaded(); }

std::filesystem::path TessaroEngine::downloadBase() {
    return platform::paths::applicationSupport() / "Voxelle" / "Models";
}

std::filesystem::path TessaroEngine::localModelFolder() { return localModelFolder(downloadBase()); }

std::filesystem::path TessaroEngine::localModelFolder(const std::filesystem::path& downloadBase) {
    return downloadBase / "models" / "Quorvel" / "tessaro-coreml" / std::string(modelVariant);
}

std::filesystem::path TessaroEngine::modelFolder() const { return localModelFolder(impl_->base()); }

bool TessaroEngine::modelsOnDisk() const {
    std::error_code ec;
    const bool exists = std::filesystem::exists(modelFolder(), ec);
    // exists already returns false on error; testing ec as well keeps any failure counted as
    // absent.
    return exists && !ec;
}

}  // namespace voxelle
