/*
 * Reads two loudness-gate settings from environment variables: an RMS threshold and a hangover
 * count in chunks. Each is parsed on first request and cached under one mutex, so later changes to
 * the environment are not seen until resetForTesting clears the cache. A threshold that is missing
 * or invalid gives 0. A hangover that is missing or below 1 gives 2.
 */
#include "Sonorin/ASR/Multilingual/LoudnessGateSettings.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <mutex>
#include <string>

#include "Sonorin/ASR/Streaming/Tokenizer.h"

namespace sonorin::LoudnessGateSettings {

namespace {

std::optional<std::string_view> environment(const char* key) {
    const char* value = std::getenv(key);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// An empty optional means the variable has not been read yet.
struct Cache {
    std::mutex mutex;
    std::optional<float> threshold;
    std::optional<std::int64_t> hangover;
};

Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

// The whole text must parse. Leading whitespace is refused here because strtof would skip it
// silently. Only values strictly between 0 and 1 are kept; anything else gives 0.
float parseRmsThreshold(std::optional<std::string_view> value) {
    if (!value || value->empty()) return 0;
    const char first = value->front();
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r') return 0;
    const std::string text(*value);
    // Parsing in the "C" numeric locale means '.' is the decimal point whatever the process
    // locale; the locale is created once.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const float v = strtof_l(text.c_str(), &end, c);
    if (end != text.c_str() + text.size()) return 0;
    if (!(v > 0.0f && v < 1.0f)) return 0;
    return v;
}

std::int64_t parseHangoverChunks(std::optional<std::string_view> value) {
    // Missing, unparseable or below-1 values fall back to 2.
    if (!value) return 2;
    auto n = Tokenizer::parseTokenId(*value);  // the same integer syntax
    if (!n || *n < 1) return 2;
    return *n;
}

float vadRmsThreshold() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.threshold) c.threshold = parseRmsThreshold(environment("SONORIN_VAD_RMS_THRESHOLD"));
    return *c.threshold;
}

std::int64_t vadHangoverChunks() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.hangover) c.hangover = parseHangoverChunks(environment("SONORIN_VAD_HANGOVER_CHUNKS"));
    return *c.hangover;
}

void resetForTesting() {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    c.threshold.reset();
    c.hangover.reset();
}

}  // namespace sonorin::LoudnessGateSettings
