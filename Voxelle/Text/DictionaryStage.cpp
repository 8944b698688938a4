/*
 * Replaces each dictionary entry's spoken form with its written form, one entry after another, so
 * a later entry sees what earlier entries wrote. Each spoken form becomes a word-bounded,
 * case-insensitive ICU regex. apply() uses the stage's `patterns` when there is one per entry, and
 * compiles its own otherwise. DictionaryPatternCache hands out those patterns under a mutex and
 * compiles only forms it did not hold after the previous call.
 */
#include "Voxelle/Text/DictionaryStage.h"

#include <unicode/regex.h>
#include <cctype>
#include <unicode/unistr.h>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

class DictionaryPattern {
public:
    std::unique_ptr<icu::RegexPattern> regex;
    // The spoken form case-folded: a text whose folded form does not contain it has no match.
    icu::UnicodeString folded;
};

namespace {

icu::UnicodeString folded(const icu::UnicodeString& text) {
    icu::UnicodeString f(text);
    f.foldCase();
    return f;
}

}  // namespace

DictionaryPatternRef compileDictionaryPattern(std::string_view spoken) {
    if (spoken.empty()) return nullptr;
    std::string source = "\\b";
    for (unsigned char c : spoken) {
        // Printable ASCII other than letters and digits is backslash-escaped so the form matches
        // literally, while spaces and non-ASCII bytes pass through; "c++" becomes \bc\+\+\b.
        const bool asciiMeta = c > 0x20 && c < 0x7F && !std::isalnum(c);
        if (asciiMeta) source += '\\';
        source += static_cast<char>(c);
    }
    source += "\\b";
    UErrorCode ec = U_ZERO_ERROR;
    UParseError pe;
    std::unique_ptr<icu::RegexPattern> regex(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), UREGEX_CASE_INSENSITIVE, pe, ec));
    // A form ICU refuses yields null, which apply() skips and the cache stores as it is.
    if (U_FAILURE(ec) || !regex) return nullptr;
    auto pattern = std::make_shared<DictionaryPattern>();
    pattern->regex = std::move(regex);
    pattern->folded = folded(icu::UnicodeString::fromUTF8(spoken));
    return pattern;
}

std::string DictionaryStage::apply(const std::string& text) const {
    if (entries.empty()) return text;
    // The patterns are looked up by entry position, so they are used only when their count equals
    // the entry count; otherwise every entry is compiled on this run.
    const bool precompiled = patterns && patterns->size() == entries.size();
    icu::UnicodeString result = icu::UnicodeString::fromUTF8(text);
    icu::UnicodeString resultFolded = folded(result);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DictionaryPatternRef pattern = precompiled ? (*patterns)[i] : compileDictionaryPattern(entries[i].spoken);
        if (!pattern) continue;
        // If the folded text lacks the folded spoken form, the regex cannot match, so no matcher
        // is built.
        if (resultFolded.indexOf(pattern->folded) < 0) continue;

        UErrorCode ec = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->regex->matcher(result, ec));
        if (U_FAILURE(ec) || !matcher) continue;
        const icu::UnicodeString written = icu::UnicodeString::fromUTF8(entries[i].written);
        icu::UnicodeString out;
        int32_t last = 0;
        bool replaced = false;
        while (matcher->find(ec) && U_SUCCESS(ec)) {
            const int32_t start = matcher->start(ec);
            const int32_t end = matcher->end(ec);
            if (U_FAILURE(ec)) break;
            out.append(result, last, start - last);
            out.append(written);
            last = end;
            replaced = true;
        }
        if (U_FAILURE(ec) || !replaced) continue;
        out.append(result, last, result.length() - last);
        // The matcher reads `result`, so it is released before `result` is replaced; the folded
        // copy is rebuilt so the next entry's prefilter sees the new text.
        matcher.reset();
        result = std::move(out);
        resultFolded = folded(result);
    }
    std::string out;
    result.toUTF8String(out);
    return out;
}

// Duplicate spoken forms share one pattern, and a form that failed to compile is kept as null and
// is not retried while it stays listed; compilations_ counts every compile attempt, failed ones
// included.
std::vector<DictionaryPatternRef> DictionaryPatternCache::patterns(const std::vector<DictionaryStage::Entry>& entries) {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, DictionaryPatternRef> next;
    next.reserve(entries.size());
    std::vector<DictionaryPatternRef> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        auto it = next.find(entry.spoken);
        if (it == next.end()) {
            auto old = cache_.find(entry.spoken);
            DictionaryPatternRef pattern;
            if (old != cache_.end()) {
                pattern = old->second;
            } else {
                pattern = compileDictionaryPattern(entry.spoken);
                ++compilations_;
            }
            it = next.emplace(entry.spoken, std::move(pattern)).first;
        }
        out.push_back(it->second);
    }
    cache_ = std::move(next);
    return out;
}

std::size_t DictionaryPatternCache::compilations() const {
    std::lock_guard lock(mutex_);
    return compilations_;
}

}  // namespace voxelle
