#include "Sonorin/TTS/PocketTTS/PocketTtsManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "Sonorin/TTS/PocketTTS/PocketTtsVoiceCloner.h"

namespace sonorin {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string PocketTtsManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

std::string PocketTtsManager::prologue(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       std::stop_token stop) {
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk, std::move(stop)).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk,
                                                       std::stop_token stop) {
    requireInitialized();
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
               return S::synthesize(context, text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk,
                                    language_, stop);
           })
        .audio;
}

PocketTtsSynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text, std::optional<std::string> voice,
                                                              float temperature, bool deEss, int maxTokensPerChunk,
                                                              std::stop_token stop) {
    const std::string name = prologue(voice);
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::synthesize(context, text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_, stop);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, std::optional<std::string> voice,
                                                           float temperature, int maxTokensPerChunk) {
    const std::string name = prologue(voice);
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::synthesizeStreaming(context, text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, int maxTokensPerChunk) {
    requireInitialized();
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::synthesizeStreaming(context, text, voiceData, temperature, std::nullopt, maxTokensPerChunk,
                                      language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    const std::string name = prologue(voice);
    const auto voiceData = modelStore_->voiceData(name);
    return makeSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    requireInitialized();
    return S::withModelStore(*modelStore_, [&](const S::Context& context) {
        return S::makeSession(context, voiceData, temperature, seed, language_);
    });
}

namespace {

// A save writes "." + name + ".saving-" + 8 letters or digits beside its target, holding
// an exclusive advisory lock (flock) on it until it is renamed or removed: the lock tells
// a save in progress (in any process) from the file of a save whose process was killed,
// which the system released with it.
constexpr std::string_view kSaveMarker = ".saving-";
constexpr std::size_t kSaveRandomLength = 8;
constexpr char kSaveLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

bool isSaveTemporaryName(std::string_view name) {
    const std::size_t tail = kSaveMarker.size() + kSaveRandomLength;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - tail, kSaveMarker.size()) != kSaveMarker) return false;
    const std::string_view letters(kSaveLetters, sizeof(kSaveLetters) - 1);
    return name.substr(name.size() - kSaveRandomLength).find_first_not_of(letters) == std::string_view::npos;
}

// Removes from `folder` (not the folders below it) the temporary files of saves that
// were killed midway: named as a save names them, regular files (a link is never
// followed) that no save holds locked. Returns how many went.
int removeStaleSaves(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isSaveTemporaryName(path.filename().string())) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {}, named {};
        const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
                           ::lstat(path.c_str(), &named) == 0 && S_ISREG(held.st_mode) &&
                           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        // Unlinked under the lock: a save that made it and waits for the lock sees it gone.
        if (stale && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    return removed;
}

// A new locked temporary file beside `target`; throws filesystem_error.
std::pair<int, fs::path> createSaveTemporary(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
        std::string name = "." + target.filename().string() + std::string(kSaveMarker);
        for (std::size_t i = 0; i < kSaveRandomLength; ++i)
            name += kSaveLetters[random() % (sizeof(kSaveLetters) - 1)];
        fs::path path = folder / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            struct stat info {};
            if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return {fd, path};
            ::close(fd);  // removed by a cleaner before it was locked: another name
        } else if (errno != EEXIST) {
            throw fs::filesystem_error("Cannot write file", path, std::error_code(errno, std::generic_category()));
        }
        if (attempt >= 100)
            throw fs::filesystem_error("Cannot write file", path, std::make_error_code(std::errc::file_exists));
    }
}

}  // namespace

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputURL,
                                        std::optional<std::string> voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
    const auto audio = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
    if (const int stale = removeStaleSaves(outputURL.has_parent_path() ? outputURL.parent_path() : fs::path(".")))
        logger_.info("Removed " + std::to_string(stale) + " unfinished save(s) beside " + outputURL.filename().string());
    // (Named members rather than a structured binding: the lambda below captures them.)
    const auto save = createSaveTemporary(outputURL);
    const int fd = save.first;
    const fs::path& temporary = save.second;
    auto fail = [&](const char* what, const fs::path& path, std::error_code ec) {
        ::unlink(temporary.c_str());  // still under the lock
        ::close(fd);
        throw fs::filesystem_error(what, path, ec);
    };
    std::size_t done = 0;
    while (done < audio.size()) {
        const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Cannot write file", temporary, std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    if (::rename(temporary.c_str(), outputURL.c_str()) != 0)
        fail("Cannot replace file", outputURL, std::error_code(errno, std::generic_category()));
    ::close(fd);
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& output) {
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, output);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) { return PocketTtsVoiceCloner::loadVoice(file); }

}  // namespace sonorin
