/*
 * Keeps the committed and ghost strings of a streaming transcript behind one mutex in a shared
 * Core, which the layer owns and the pause timer reaches only through a weak pointer.
 * processPartialText moves everything up to the partial text's last punctuation mark, plus the
 * white space after it, into the committed text and keeps the rest as ghost. With no mark, the
 * whole text becomes the ghost and the timer restarts. processEOU, manualCommit and a timer whose
 * generation is still current move the ghost into the committed text. Public changes build their
 * update under the lock and call the callback after releasing it.
 */
#include "Sonorin/ASR/Streaming/PunctuationCommitLayer.h"

#include <cmath>
#include <mutex>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Sonorin/Shared/StringUtils.h"

namespace sonorin {

namespace {

// Returns `text` in canonical composed form, so that marks and clusters compare equal however
// their accents are encoded. If ICU cannot provide the normaliser or fails to normalise, the text
// comes back unchanged.
std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// A grapheme cluster counts as white space when its first code point is.
bool isWhitespace(std::string_view cluster) {
    if (cluster.empty()) return false;
    int32_t i = 0;
    UChar32 c = 0;
    // U8_NEXT sets a negative code point for malformed UTF-8, and the check below treats that as
    // not white space.
    U8_NEXT(reinterpret_cast<const uint8_t*>(cluster.data()), i, static_cast<int32_t>(cluster.size()), c);
    return c >= 0 && u_isUWhiteSpace(c);
}

bool endsWithWhitespace(const std::string& text) {
    auto clusters = StringUtils::graphemeClusters(text);
    return !clusters.empty() && isWhitespace(clusters.back());
}

bool startsWithWhitespace(const std::string& text) {
    auto clusters = StringUtils::graphemeClusters(text);
    return !clusters.empty() && isWhitespace(clusters.front());
}

}  // namespace

// Examples: ("Hi", "there") gives "Hi there"; ("Hi ", "there") and ("Hi", " there") join as they
// are; an empty side returns the other unchanged, white space included.
std::string commitLayerTotal(const std::string& committed, const std::string& ghost) {
    if (committed.empty()) return ghost;
    if (ghost.empty()) return committed;
    if (!endsWithWhitespace(committed) && !startsWithWhitespace(ghost)) return committed + " " + ghost;
    return committed + ghost;
}

struct PunctuationCommitLayer::Core {
    double debounceTimeout;
    std::set<std::string> marks;  // NFC
    bool commitOnTimeout;
    platform::Clock* clock;

    mutable std::mutex mutex;
    std::string committedText;
    std::string ghostText;
    platform::TimerHandle debounceTask;
    bool hasTimer = false;
    // Bumped on every invalidation. A fired timer commits only when the value it captured is still
    // current, so a timer that ran despite its cancel does nothing.
    std::uint64_t debounceGeneration = 0;
    UpdateCallback updateCallback;

    CommitLayerUpdate update(std::optional<CommitReason> reason, std::string total) const {
        return CommitLayerUpdate{committedText, ghostText, std::move(total), std::move(reason), clock->wallNow()};
    }
    CommitLayerUpdate update(std::optional<CommitReason> reason) const {
        return update(std::move(reason), commitLayerTotal(committedText, ghostText));
    }

    void invalidateDebounce() {
        if (hasTimer) debounceTask.cancel();
        hasTimer = false;
        ++debounceGeneration;
    }

    void commitGhost() {
        if (ghostText.empty()) return;
        // Only the committed side is checked here: a ghost that starts with white space still gets
        // a space before it when the committed text does not end with one.
        if (!committedText.empty() && !endsWithWhitespace(committedText)) committedText += ' ';
        committedText += ghostText;
        ghostText.clear();
    }

    // Everything pending committed, for `reason` (the lock held).
    CommitLayerUpdate commitAll(CommitReason reason) {
        invalidateDebounce();
        commitGhost();
        return update(std::move(reason), committedText);
    }

    // Runs `change` under the lock, then hands its update to the callback outside it.
    template <class Change>
    CommitLayerUpdate notify(Change change) {
        // The callback is copied under the lock so that setUpdateCallback can replace it
        // meanwhile. Calling the copy after the lock is released lets it call back into the layer
        // without deadlocking.
        UpdateCallback callback;
        CommitLayerUpdate result;
        {
            std::lock_guard lock(mutex);
            result = change();
            callback = updateCallback;
        }
        if (callback) callback(result);
        return result;
    }

    static void startDebounceTimer(const std::shared_ptr<Core>& core) {
        // Cancels any pending timer and bumps the generation before capturing it, so only this
        // timer's generation matches afterwards.
        core->invalidateDebounce();
        const std::uint64_t generation = core->debounceGeneration;
        // No timer is scheduled and hasTimer stays false, so the ghost waits for the next partial
        // text, an end of utterance or a manual commit.
        if (std::isinf(core->debounceTimeout)) return;  // an endless pause never commits
        // The scheduled task holds only a weak pointer, so it never keeps the Core alive; once the
        // layer is gone, lock() fails and the task returns.
        std::weak_ptr<Core> weak = core;
        const bool commit = core->commitOnTimeout;
        core->debounceTask = core->clock->schedule(platform::fromSeconds(core->debounceTimeout), [weak, generation, commit] {
            auto held = weak.lock();
            // With commitOnTimeout false the timer is still scheduled, but it returns here without
            // committing.
            if (!held || !commit) return;
            UpdateCallback callback;
            CommitLayerUpdate update;
            {
                std::lock_guard lock(held->mutex);
                if (held->debounceGeneration != generation || held->ghostText.empty()) return;
                held->commitGhost();
                held->hasTimer = false;
                update = held->update(CommitReason::debounceTimeout(), held->committedText);
                callback = held->updateCallback;
            }
            if (callback) callback(update);
        });
        core->hasTimer = true;
    }
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, platform::Clock* clock)
    : core_(std::make_shared<Core>()) {
    // Example: -2 or NaN gives a zero-delay timer. Infinity is kept and disables the timer.
    core_->debounceTimeout = (std::isnan(debounceTimeout) || debounceTimeout < 0) ? 0.0 : debounceTimeout;
    // Marks are stored normalised to match the normalised clusters they are compared with; two
    // spellings of one mark collapse into one entry.
    for (const auto& mark : punctuationMarks) core_->marks.insert(nfc(mark));
    core_->commitOnTimeout = commitOnTimeout;
    core_->clock = clock ? clock : &platform::Clock::system();
}

PunctuationCommitLayer::~PunctuationCommitLayer() = default;

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    return core_->notify([&] {
        core_->invalidateDebounce();
        const auto clusters = StringUtils::graphemeClusters(text);
        std::optional<std::size_t> found;
        // Scans from the last cluster backwards, so the commit point is the final mark in the
        // text.
        for (std::size_t i = clusters.size(); i-- > 0;) {
            if (core_->marks.count(nfc(clusters[i]))) {
                found = i;
                break;
            }
        }
        // No mark: the whole text replaces the ghost, the committed text is untouched, and the
        // pause timer restarts.
        if (!found) {
            core_->ghostText = text;
            Core::startDebounceTimer(core_);
            return core_->update(std::nullopt);
        }
        // Example with marks {"."}: "Hello. wor" has the clusters H,e,l,l,o,.,space,w,o,r. found
        // is 5 and q is 6, and r skips the space to 7, so "Hello. " is appended to the committed
        // text and "wor" becomes the ghost.
        const std::size_t q = *found + 1;
        std::size_t r = q;
        while (r < clusters.size() && isWhitespace(clusters[r])) ++r;
        auto offset = [&](std::size_t index) {
            // Byte offset of a cluster, taken by pointer difference from the start of `text`, so
            // it depends on the clusters viewing `text`'s own bytes. An index past the end maps to
            // the text's length.
            return index < clusters.size() ? static_cast<std::size_t>(clusters[index].data() - text.data()) : text.size();
        };
        const std::string head = text.substr(0, offset(q));
        std::string gap = text.substr(offset(q), offset(r) - offset(q));
        // A mark at the very end, as in "Hi!", has no white space after it. One space is supplied
        // so the committed text ends with white space, and the ghost becomes empty.
        if (gap.empty()) gap = " ";
        core_->committedText += head + gap;
        core_->ghostText = text.substr(offset(r));
        // The reason carries the mark as written in the text, not its normalised form. No timer is
        // started on this path.
        return core_->update(CommitReason::punctuation(std::string(clusters[*found])));
    });
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() {
    return core_->notify([&] { return core_->commitAll(CommitReason::endOfUtterance()); });
}

CommitLayerUpdate PunctuationCommitLayer::manualCommit() {
    return core_->notify([&] { return core_->commitAll(CommitReason::manualCommit()); });
}

void PunctuationCommitLayer::reset() {
    core_->notify([&] {
        core_->invalidateDebounce();
        core_->committedText.clear();
        core_->ghostText.clear();
        return core_->update(std::nullopt, "");
    });
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(core_->mutex);
    core_->updateCallback = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(core_->mutex);
    return core_->committedText;
}
std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(core_->mutex);
    return core_->ghostText;
}
std::uint64_t PunctuationCommitLayer::debounceGeneration() const {
    std::lock_guard lock(core_->mutex);
    return core_->debounceGeneration;
}

}  // namespace sonorin
