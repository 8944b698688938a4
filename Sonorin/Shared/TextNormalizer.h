#pragma once
// Spoken-form to written-form text through an optional native normalisation library
// whose C functions ("nemo_normalize", …) are looked up by name in the running process.
// Without them every operation returns its input unchanged.
#include <cstdint>
#include <optional>
#include <string>

#include "Sonorin/Shared/AsrTypes.h"

namespace sonorin {

class TextNormalizer {
public:
    // Each instance performs its own lookup.
    TextNormalizer();
    static TextNormalizer& shared();

    bool isNativeAvailable() const { return isNativeAvailable_; }

    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    int ruleCount() const;
    std::optional<std::string> version() const;

    // Collapses runs of spaces when the text holds one of the ambiguous words
    // ("period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent", in
    // any letter case); otherwise returns it exactly.
    static std::string filterAmbiguousWords(const std::string& text);

private:
    using TextFn = char* (*)(const char*);
    using SpanFn = char* (*)(const char*, std::uint32_t);
    using FreeFn = void (*)(char*);
    using AddRuleFn = void (*)(const char*, const char*);
    using RemoveRuleFn = std::int32_t (*)(const char*);
    using ClearFn = void (*)();
    using CountFn = std::uint32_t (*)();
    using VersionFn = const char* (*)();

    std::optional<std::string> call(TextFn fn, const std::string& text) const;

    bool isNativeAvailable_ = false;
    TextFn nemoNormalize_ = nullptr;
    TextFn nemoNormalizeSentence_ = nullptr;
    SpanFn nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeFn nemoFreeString_ = nullptr;
    AddRuleFn nemoAddRule_ = nullptr;
    RemoveRuleFn nemoRemoveRule_ = nullptr;
    ClearFn nemoClearRules_ = nullptr;
    CountFn nemoRuleCount_ = nullptr;
    VersionFn nemoVersion_ = nullptr;
};

}  // namespace sonorin
