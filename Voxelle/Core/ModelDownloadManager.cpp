/*
 * Implements the manager around a shared Impl that holds the published phase and speed and emits
 * the matching signal on every change. Impl::prepare runs on the main queue: it checks readiness
 * and free space, spawns a polling coroutine in the Impl's task scope when a folder is given, and
 * awaits the engine's prepare, whose progress callbacks are posted back to the main queue through
 * a weak pointer. Polling and engine progress can only raise the shown fraction. The final phase
 * is set after the engine's prepare returns or throws, and only then is the polling cancelled.
 * Errors are reduced to a domain, a code and a description, used only for the log and the failed
 * phase's message.
 */
#include "Voxelle/Core/ModelDownloadManager.h"

#include <cxxabi.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "Platform/Core/NumberFormat.h"
#include "Platform/Core/Paths.h"
#include "Platform/Log/Log.h"
#include "Sonorin/ASR/Offline/AsrModels.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace voxelle {

namespace fs = std::filesystem;

namespace {

// A function-local static, built on first use and shared by every log line of this file.
const platform::Logger& downloadLogger() {
    static const platform::Logger l("com.voxelle.mac", "model-download");
    return l;
}

// An error seen as a platform error object: its type as the domain, its case as the code.
struct ErrorIdentity {
    // The demangled dynamic type name of the caught error, or "unknown" when it does not derive
    // from std::exception.
    std::string domain;
    // The error's kind cast to long for the listed error types; 0 for any other exception.
    long code = 0;
    std::string description;
};

// Falls back to the raw type name when demangling fails; std::free of the null pointer a failed
// demangle returns does nothing.
std::string demangled(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name) ? name : type.name();
    std::free(name);
    return out;
}

// Rethrows the stored exception to match its dynamic type. Handlers are tried in order, so each
// listed type above std::exception keeps its kind() as the code. Anything else derived from
// std::exception gets code 0, and anything not derived from it becomes "unknown".
ErrorIdentity identify(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError& e) {
        return {demangled(typeid(e)), static_cast<long>(e.kind()), e.what()};
    } catch (const sonorin::ASRError& e) {
        return {demangled(typeid(e)), static_cast<long>(e.kind()), e.what()};
    } catch (const sonorin::AsrModelsError& e) {
        return {demangled(typeid(e)), static_cast<long>(e.kind()), e.what()};
    } catch (const sonorin::DownloadUtils::HuggingFaceDownloadError& e) {
        return {demangled(typeid(e)), static_cast<long>(e.kind()), e.what()};
    } catch (const sonorin::DownloadUtils::OfflineError& e) {
        return {demangled(typeid(e)), static_cast<long>(e.kind()), e.what()};
    } catch (const std::exception& e) {
        return {demangled(typeid(e)), 0, e.what()};
    } catch (...) {
        return {"unknown", 0, "An unknown error occurred."};
    }
}

// Only text containing a decimal point is trimmed, so "1000" keeps its zeros. For example, "1.50"
// becomes "1.5" and "2.00" becomes "2".
std::string withoutTrailingZeros(std::string text) {
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------

bool ModelDownloadManager::Phase::operator==(const Phase& o) const {
    // Only the payload field that belongs to the case is compared, so two idle or two ready phases
    // are always equal.
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::downloading:
        case Kind::stalled: return fraction == o.fraction;
        case Kind::insufficientSpace: return requiredBytes == o.requiredBytes;
        case Kind::failed: return message == o.message;
        default: return true;
    }
}

std::string ModelDownloadManager::Phase::description() const {
    switch (kind) {
        case Kind::idle: return "idle";
        case Kind::ready: return "ready";
        case Kind::downloading: return "downloading(" + platform::formatNumber(fraction) + ")";
        case Kind::stalled: return "stalled(" + platform::formatNumber(fraction) + ")";
        case Kind::insufficientSpace: return "insufficientSpace(" + std::to_string(requiredBytes) + ")";
        case Kind::failed: return "failed(" + message + ")";
    }
    // Reached only for a kind value outside the enumerators, since every case above returns.
    return "idle";
}

// ---------------------------------------------------------------------------------

struct ModelDownloadManager::Impl : std::enable_shared_from_this<Impl> {
    platform::Executor* mainQueue;
    platform::Clock* clock;
    Phase phase;
    std::optional<std::string> speed;
    // Starts at -1 so the first poll of a download always logs. It is reset for each run in
    // prepare.
    int lastLoggedPercent = -1;
    platform::Signal<Phase> phaseSignal;
    platform::Signal<std::optional<std::string>> speedSignal;
    // Last member: the polling task ends before the rest goes.
    std::unique_ptr<platform::TaskScope> scope;

    Impl(platform::Executor& queue, platform::Clock& c)
        : mainQueue(&queue), clock(&c), scope(std::make_unique<platform::TaskScope>(queue)) {}

    // Emits even when the new phase equals the old one, so subscribers may see repeats.
    void setPhase(Phase p) {
        phase = std::move(p);
        phaseSignal.emit(phase);
    }
    void setSpeed(std::optional<std::string> s) {
        speed = std::move(s);
        speedSignal.emit(speed);
    }

    // Engine progress, on the main queue: only a rising fraction while downloading.
    void applyProgress(double fraction) {
        // Drops stale or repeated fractions, and any progress that arrives after the phase has
        // left downloading. Posted callbacks can run late. A stalled phase is therefore not moved
        // back by engine progress and stays until the preparation ends.
        if (phase.kind == Phase::Kind::downloading && phase.fraction < fraction) setPhase(Phase::downloading(fraction));
    }

    // One polling step on the main queue. Example: 10,000,000 new bytes found 0.5 s after the last
    // change give 20,000,000 bytes per second, shown as "20 MB/s". When the folder has not grown,
    // the last rate stays shown until stallSeconds have passed since the last change.
    void pollOnce(DownloadStallMonitor& monitor, const fs::path& folder, std::optional<std::int64_t> expected,
                  std::int64_t required) {
        if (phase.kind != Phase::Kind::downloading) return;
        const double shown = phase.fraction;
        const std::int64_t bytes = directoryBytes(folder);
        const auto now = clock->now();
        const double elapsed = platform::toSeconds(now - monitor.lastChange);

        if (bytes > monitor.lastBytes) {
            if (elapsed > 0) monitor.bytesPerSecond = static_cast<double>(bytes - monitor.lastBytes) / elapsed;
            monitor.lastBytes = bytes;
            monitor.lastChange = now;
        } else if (elapsed >= stallSeconds) {
            monitor.bytesPerSecond = 0;
            setSpeed(std::nullopt);
            downloadLogger().error(platform::format("model download stalled at %ld%% \u2014 %lld bytes on disk",
                                            static_cast<long>(shown * 100), static_cast<long long>(bytes)));
            setPhase(Phase::stalled(shown));
            return;
        }

        if (monitor.bytesPerSecond > 0)
            setSpeed(formatByteCount(static_cast<std::int64_t>(monitor.bytesPerSecond)) + "/s");
        else
            setSpeed(std::nullopt);

        // Example: 1,500,000,000 bytes on disk against an expected 3,000,000,000 give an estimate
        // of 0.5. The estimate is capped at 0.99, so the folder size alone never shows completion.
        // A denominator below 1 estimates 0.
        const std::int64_t denominator = expected ? *expected : required;
        const double estimate =
            denominator < 1 ? 0.0 : std::min(static_cast<double>(bytes) / static_cast<double>(denominator), 0.99);
        // Never below the shown fraction, so the folder size cannot pull the bar back when engine
        // progress is ahead.
        const double next = std::min(std::max(shown, estimate), 1.0);

        // Logs once per whole-percent change: 0.505 and 0.509 both truncate to 50 and log only
        // once.
        const int percent = static_cast<int>(next * 100);
        if (percent != lastLoggedPercent) {
            lastLoggedPercent = percent;
            downloadLogger().notice(platform::format("model download %ld%% \u2014 %lld bytes on disk, %s", static_cast<long>(percent),
                                             static_cast<long long>(bytes),
                                             speed ? speed->c_str() : "no speed yet"));
        }
        if (next > shown) setPhase(Phase::downloading(next));
    }

    // Holds only a weak pointer, so it never keeps the Impl alive. The monitor starts from the
    // folder's current size, so files already present never count towards speed. Cancellation is
    // checked after each sleep and poll.
    static platform::Task<void> poll(std::weak_ptr<Impl> weak, platform::Clock* clock, fs::path folder,
                                     std::optional<std::int64_t> expected, std::int64_t required) {
        DownloadStallMonitor monitor;
        monitor.lastBytes = directoryBytes(folder);
        monitor.lastChange = clock->now();
        const platform::CancellationToken token = co_await platform::currentCancellation();
        if (token.isCancelled()) co_return;
        for (;;) {
            (void)co_await clock->sleep(platform::fromSeconds(pollIntervalSeconds));
            if (auto self = weak.lock()) self->pollOnce(monitor, folder, expected, required);
            if (token.isCancelled()) co_return;
        }
    }

    // Takes the Impl by shared_ptr, so the state lives until this coroutine ends even if the
    // manager goes first. A ready engine skips the space check. Otherwise free space must cover
    // requiredBytes, or the phase becomes insufficientSpace without calling the engine's prepare.
    static platform::Task<void> prepare(std::shared_ptr<Impl> self, std::shared_ptr<TranscriptionEngine> engine,
                                        std::int64_t required, std::optional<std::int64_t> available,
                                        std::optional<fs::path> folder, std::optional<std::int64_t> expected) {
        co_await platform::resumeOn(*self->mainQueue);
        if (co_await engine->isReady()) {
            downloadLogger().notice("model already present \u2014 no download needed");
            self->setPhase(Phase::ready());
            co_return;
        }
        // A volume that cannot be read measures as the largest 64-bit value, which passes any
        // requirement.
        const std::int64_t free = available ? *available : availableBytes();
        if (free < required) {
            downloadLogger().error(platform::format("model download refused: needs %lld bytes, %lld available",
                                            static_cast<long long>(required), static_cast<long long>(free)));
            self->setPhase(Phase::insufficientSpace(required));
            co_return;
        }
        downloadLogger().notice(platform::format(
            "model download starting \u2014 required %lld bytes, available %lld, expected transfer %lld, watching %s",
            static_cast<long long>(required), static_cast<long long>(free),
            static_cast<long long>(expected ? *expected : required),
            folder ? folder->string().c_str() : "<no directory>"));
        // Reset before polling starts, so each run logs its first percent again.
        self->lastLoggedPercent = -1;
        self->setPhase(Phase::downloading(0));
        self->setSpeed(std::nullopt);

        platform::TaskHandle polling;
        // Without a watched folder, only engine progress moves the fraction, and no speed or stall
        // is ever shown. A reset scope, as left by the manager's destructor, also skips polling.
        if (folder && self->scope)
            polling = self->scope->spawn(poll(self->weak_from_this(), self->clock, *folder, expected, required));

        std::weak_ptr<Impl> weak = self;
        platform::Executor* queue = self->mainQueue;
        // The engine may call this from any thread. It only posts the fraction to the main queue,
        // and the weak pointer drops callbacks that arrive after the Impl is gone.
        TranscriptionEngine::Progress progress = [weak, queue](double fraction) {
            queue->post([weak, fraction] {
                if (auto s = weak.lock()) s->applyProgress(fraction);
            });
        };

        // The error is captured rather than propagated, so this coroutine never throws and the
        // outcome is only the final phase.
        std::exception_ptr error;
        try {
            co_await engine->prepare(std::move(progress));
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            const std::int64_t bytes = folder ? directoryBytes(*folder) : 0;
            downloadLogger().notice(
                platform::format("model download finished \u2014 %lld bytes on disk", static_cast<long long>(bytes)));
            self->setPhase(Phase::ready());
        } else {
            const ErrorIdentity id = identify(error);
            downloadLogger().error(platform::format("model download failed \u2014 %s %ld: %s", id.domain.c_str(), id.code,
                                            id.description.c_str()));
            self->setPhase(Phase::failed(id.description));
        }
        // Cancelled only after the final phase is set. A poll already past its sleep then finds
        // the phase no longer downloading and returns without touching it.
        polling.cancel();
    }
};

ModelDownloadManager::ModelDownloadManager(platform::Executor& mainQueue, platform::Clock& clock)
    : impl_(std::make_shared<Impl>(mainQueue, clock)) {}

// Resets the scope first, ending the polling task while the rest of the Impl still exists. A
// prepare coroutine still running holds its own reference and finds the scope null.
ModelDownloadManager::~ModelDownloadManager() { impl_->scope.reset(); }

platform::Task<void> ModelDownloadManager::prepare(std::shared_ptr<TranscriptionEngine> engine, std::int64_t requiredBytes,
                                                   std::optional<std::int64_t> availableBytes,
                                                   std::optional<std::filesystem::path> watchDirectory,
                                                   std::optional<std::int64_t> expectedBytes) {
    return Impl::prepare(impl_, std::move(engine), requiredBytes, availableBytes, std::move(watchDirectory),
                         expectedBytes);
}

const ModelDownloadManager::Phase& ModelDownloadManager::phase() const { return impl_->phase; }
const std::optional<std::string>& ModelDownloadManager::speedDescription() const { return impl_->speed; }
platform::Signal<ModelDownloadManager::Phase>& ModelDownloadManager::phaseChanged() { return impl_->phaseSignal; }
platform::Signal<std::optional<std::string>>& ModelDownloadManager::speedChanged() { return impl_->speedSignal; }

// Walks up from the Application Support path to its first existing ancestor, so a folder not yet
// created still measures its volume. The root is its own parent, which ends the walk. Example:
// f_bavail 1,000,000 blocks of f_frsize 4096 give 4,096,000,000 bytes. The product is formed in
// long double, so it is clamped before any 64-bit overflow.
std::int64_t ModelDownloadManager::availableBytes() {
    constexpr auto unknown = std::numeric_limits<std::int64_t>::max();
    std::error_code ec;
    fs::path folder = platform::paths::applicationSupport();
    while (!folder.empty() && !fs::exists(folder, ec)) {
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    struct statvfs info {};
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0) return unknown;
    const long double bytes = static_cast<long double>(info.f_bavail) * static_cast<long double>(info.f_frsize);
    if (bytes >= static_cast<long double>(unknown)) return unknown;
    return static_cast<std::int64_t>(bytes);
}

// Never throws. A failing iterator step ends the sum with what was counted so far, and an entry
// whose type or size cannot be read is skipped. Hidden folders are not descended into. Symbolic
// links are not counted even when they point at regular files.
std::int64_t ModelDownloadManager::directoryBytes(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return 0;
    std::int64_t total = 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!name.empty() && name.front() == '.') {
            std::error_code typeError;
            if (it->is_directory(typeError)) it.disable_recursion_pending();
            continue;
        }
        std::error_code sizeError;
        if (!it->is_regular_file(sizeError) || it->is_symlink(sizeError)) continue;
        const auto size = it->file_size(sizeError);
        if (!sizeError) total += static_cast<std::int64_t>(size);
    }
    return total;
}

// Counts below 1000, including 0 and negative values, print as whole bytes. The loop keeps the
// largest unit whose rounded value is at least 1. Example: 999,500 bytes round to 1000 KB, then to
// 1.0 MB at one decimal, then to 0.00 GB, so MB is chosen and "1.0" prints as "1 MB".
std::string ModelDownloadManager::formatByteCount(std::int64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    struct Unit {
        const char* name;
        double size;
        int decimals;
    };
    static constexpr Unit units[] = {{"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}, {"PB", 1e15, 2}};
    const double value = static_cast<double>(bytes);
    const Unit* unit = &units[0];
    for (const Unit& u : units) {
        // Move up when the rounded value would read 1000 of the smaller unit.
        const double scale = std::pow(10.0, u.decimals);
        if (std::round(value / u.size * scale) / scale >= 1.0) unit = &u;
    }
    const double scaled = value / unit->size;
    std::string text = withoutTrailingZeros(platform::format("%.*f", unit->decimals, scaled));
    // Moves up one unit when the printed text still reads 1000 of the chosen unit; this is not
    // applied at PB, the last unit.
    if (text == "1000" && unit + 1 < std::end(units)) {
        ++unit;
        text = withoutTrailingZeros(platform::format("%.*f", unit->decimals, value / unit->size));
    }
    return text + " " + unit->name;
}

}  // namespace voxelle
