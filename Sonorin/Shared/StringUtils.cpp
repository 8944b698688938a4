#include "Sonorin/Shared/StringUtils.h"

#include <memory>
#include <string>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace sonorin::StringUtils {

namespace {

// A character break iterator of this thread, cloned once from a shared prototype:
// creating one loads ICU's rules, far too slow to do per call. Null when ICU's data is
// missing.
icu::BreakIterator* characterIterator() {
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    thread_local const std::unique_ptr<icu::BreakIterator> mine(prototype ? prototype->clone() : nullptr);
    return mine.get();
}

// The thread's character iterator for one walk over a text, or a clone of it while the
// thread's own is in use further up the stack (the body of a walk may split text itself).
// Null when ICU's data is missing. On release it is pointed at a text that lives for ever,
// before the caller's text goes.
class BorrowedIterator {
public:
    BorrowedIterator() {
        icu::BreakIterator* mine = characterIterator();
        if (mine && !busy()) {
            iterator_ = mine;
            busy() = true;
        } else if (mine) {
            own_.reset(mine->clone());
            iterator_ = own_.get();
        }
    }
    ~BorrowedIterator() {
        static const icu::UnicodeString empty;
        if (iterator_) iterator_->setText(empty);
        if (iterator_ && !own_) busy() = false;
    }
    BorrowedIterator(const BorrowedIterator&) = delete;
    BorrowedIterator& operator=(const BorrowedIterator&) = delete;
    icu::BreakIterator* get() const { return iterator_; }

private:
    static bool& busy() {
        thread_local bool inUse = false;
        return inUse;
    }
    std::unique_ptr<icu::BreakIterator> own_;
    icu::BreakIterator* iterator_ = nullptr;
};

// Hands `body` the [begin, end) byte offsets of each extended grapheme cluster of UTF-8
// text, in order; the iterator runs over the bytes themselves (invalid ones read as
// U+FFFD), so nothing is copied or mapped back. Without ICU's tables the whole text is
// one piece.
template <class Body>
void walkClusters(std::string_view text, Body&& body) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText utf8 = UTEXT_INITIALIZER;
    utext_openUTF8(&utf8, text.data(), static_cast<int64_t>(text.size()), &status);
    struct Close {
        UText* text;
        ~Close() { utext_close(text); }
    } close{&utf8};
    const BorrowedIterator borrowed;  // released before the text closes
    icu::BreakIterator* it = borrowed.get();
    if (it && U_SUCCESS(status)) it->setText(&utf8, status);
    if (!it || U_FAILURE(status)) {
        body(std::size_t{0}, text.size());
        return;
    }
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        body(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

constexpr std::uint64_t kClusterMark = std::uint64_t{1} << 63;

std::uint64_t hashUnits(const char16_t* units, int32_t length) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (int32_t i = 0; i < length; ++i) {
        h ^= static_cast<std::uint16_t>(units[i]);
        h *= 1099511628211ull;
    }
    return h | kClusterMark;
}

// Plain ASCII without a carriage return: every byte is one character and its own
// composed form.
bool isSimpleAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> out;
    out.reserve(text.size() / 2 + 1);
    walkClusters(text, [&](std::size_t begin, std::size_t end) { out.push_back(text.substr(begin, end - begin)); });
    return out;
}

void forEachGraphemeCluster(std::string_view text, const std::function<void(std::size_t, std::size_t)>& body) {
    walkClusters(text, body);
}

std::vector<std::uint64_t> graphemeKeys(std::string_view text) {
    std::vector<std::uint64_t> keys;
    if (text.empty()) return keys;
    if (isSimpleAscii(text)) {
        keys.reserve(text.size());
        for (unsigned char c : text) keys.push_back(c);
        return keys;
    }
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString composed;
    if (U_SUCCESS(status) && nfc) {
        if (nfc->isNormalized(source, status) && U_SUCCESS(status)) {
            composed = std::move(source);
        } else {
            status = U_ZERO_ERROR;
            composed = nfc->normalize(source, status);
            if (U_FAILURE(status)) composed = source;
        }
    } else {
        composed = std::move(source);
    }
    const char16_t* units = composed.getBuffer();
    auto keyOf = [&](int32_t start, int32_t end) -> std::uint64_t {
        const UChar32 first = composed.char32At(start);
        if (start + U16_LENGTH(first) == end) return static_cast<std::uint64_t>(first);
        return hashUnits(units + start, end - start);
    };
    const BorrowedIterator borrowed;
    icu::BreakIterator* it = borrowed.get();
    if (!it) {
        for (int32_t i = 0; i < composed.length();) {
            const int32_t next = composed.moveIndex32(i, 1);
            keys.push_back(keyOf(i, next));
            i = next;
        }
        return keys;
    }
    it->setText(composed);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        keys.push_back(keyOf(start, end));
    return keys;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    return levenshteinDistance(graphemeKeys(a), graphemeKeys(b));
}

}  // namespace sonorin::StringUtils
