/*
 * Wraps an optional native text-normalisation library, found by symbol name in the running
 * process. The constructor, run once for the shared instance, resolves the entry points. Every
 * method checks its pointer first and gives back the input text when the pointer is missing or a
 * call returns null. Results from the library are copied, repaired to valid UTF-8, and then
 * released through the library's own free function.
 */
#include "Sonorin/Shared/TextNormalizer.h"

#include <algorithm>
#include <dlfcn.h>
#include <unicode/utf8.h>
#include <vector>

#include "Platform/Log/Log.h"

namespace sonorin {

namespace {

template <class Fn>
Fn lookupSymbol(void* scope, const char* name) {
    // Null when the symbol is not found; the cast assumes the symbol has the given function type.
    return reinterpret_cast<Fn>(dlsym(scope, name));
}

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string repairUtf8(const char* s) {
    std::string in(s), out;
    out.reserve(in.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(in.size());
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT advances i past one sequence and sets c negative when that sequence is
        // ill-formed. For example, the bytes a, 0xFF, b become a, U+FFFD, b.
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(in, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

TextNormalizer::TextNormalizer() {
    static const platform::Logger logger("Sonorin", "ITN");
    // A null path gives a handle to the program itself and the libraries it has loaded, so the
    // native library must already be linked or loaded with global symbols.
    void* scope = dlopen(nullptr, RTLD_NOW);
    if (!scope) {
        logger.debug("Native text normalisation unavailable");
        return;
    }
    nemoNormalize_ = lookupSymbol<TextFn>(scope, "nemo_normalize");
    nemoFreeString_ = lookupSymbol<FreeFn>(scope, "nemo_free_string");
    nemoVersion_ = lookupSymbol<VersionFn>(scope, "nemo_version");
    // The three core entry points are needed together. If any is missing, all three are cleared,
    // the optional ones are never looked up, and isNativeAvailable_ stays false.
    if (!nemoNormalize_ || !nemoFreeString_ || !nemoVersion_) {
        nemoNormalize_ = nullptr;
        nemoFreeString_ = nullptr;
        nemoVersion_ = nullptr;
        logger.debug("Native text normalisation unavailable");
        return;
    }
    nemoNormalizeSentence_ = lookupSymbol<TextFn>(scope, "nemo_normalize_sentence");
    nemoNormalizeSentenceMaxSpan_ = lookupSymbol<SpanFn>(scope, "nemo_normalize_sentence_with_max_span");
    nemoAddRule_ = lookupSymbol<AddRuleFn>(scope, "nemo_add_rule");
    nemoRemoveRule_ = lookupSymbol<RemoveRuleFn>(scope, "nemo_remove_rule");
    nemoClearRules_ = lookupSymbol<ClearFn>(scope, "nemo_clear_rules");
    nemoRuleCount_ = lookupSymbol<CountFn>(scope, "nemo_rule_count");
    isNativeAvailable_ = true;
    logger.debug("Native text normalisation available");
}

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

std::optional<std::string> TextNormalizer::call(TextFn fn, const std::string& text) const {
    char* result = fn(text.c_str());
    if (!result) return std::nullopt;
    // The copy is made before freeing, because the buffer belongs to the library.
    std::string out = repairUtf8(result);
    nemoFreeString_(result);
    return out;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
    return call(nemoNormalize_, text).value_or(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    if (!isNativeAvailable_) return text;
    // Filtering runs before any library call, and its result is returned even when no function is
    // usable.
    const std::string t = filterAmbiguousWords(text);
    if (!nemoFreeString_) return t;
    if (nemoNormalizeSentence_) return call(nemoNormalizeSentence_, t).value_or(t);
    if (nemoNormalize_) return call(nemoNormalize_, t).value_or(t);
    return t;
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
    if (!isNativeAvailable_) return text;
    const std::string t = filterAmbiguousWords(text);
    if (!nemoFreeString_) return t;
    // Fallback order is the span-limited call, then the sentence call, then plain normalisation. A
    // null result from whichever runs returns the filtered text.
    if (nemoNormalizeSentenceMaxSpan_) {
        char* result = nemoNormalizeSentenceMaxSpan_(t.c_str(), maxSpanTokens);
        if (!result) return t;
        std::string out = repairUtf8(result);
        nemoFreeString_(result);
        return out;
    }
    if (nemoNormalizeSentence_) return call(nemoNormalizeSentence_, t).value_or(t);
    if (nemoNormalize_) return call(nemoNormalize_, t).value_or(t);
    return t;
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    const std::string text = isNativeAvailable_ ? normalizeSentence(result.text) : result.text;
    // When the text is unchanged, the original result is returned with its metrics; when it
    // changed, performanceMetrics is dropped.
    if (text == result.text) return result;
    ASRResult r = result;
    r.text = text;
    r.performanceMetrics = std::nullopt;
    return r;
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    if (nemoAddRule_) nemoAddRule_(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
    return nemoRemoveRule_ ? nemoRemoveRule_(spoken.c_str()) != 0 : false;
}

void TextNormalizer::clearRules() const {
    if (nemoClearRules_) nemoClearRules_();
}

int TextNormalizer::ruleCount() const { return nemoRuleCount_ ? static_cast<int>(nemoRuleCount_()) : 0; }

std::optional<std::string> TextNormalizer::version() const {
    if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
    const char* v = nemoVersion_();
    if (!v) return std::nullopt;
    return repairUtf8(v);
}

std::string TextNormalizer::filterAmbiguousWords(const std::string& text) {
    static const std::vector<std::string> ambiguous = {"period", "dash", "colon", "pipe", "slash",
                                                       "dot",    "plus", "hash",  "percent"};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits on single spaces and drops the empty pieces left by runs of spaces or by leading and
    // trailing ones.
    while (start <= text.size()) {
        std::size_t space = text.find(' ', start);
        std::string piece = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    // Each whole piece is compared after ASCII lowercasing, so "Dash" matches but "dash," does
    // not.
    const bool any = std::any_of(pieces.begin(), pieces.end(), [](const std::string& p) {
        return std::find(ambiguous.begin(), ambiguous.end(), lower(p)) != ambiguous.end();
    });
    // When a listed word is present, the pieces are rejoined with single spaces, so "  three  dash
    // four " becomes "three dash four"; the listed words themselves are kept.
    if (!any) return text;
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? " " : "") + pieces[i];
    return out;
}

}  // namespace sonorin
