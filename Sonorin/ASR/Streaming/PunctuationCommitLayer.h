#pragma once
// Splits a streaming recogniser's partial text into committed text (only grows) and
// ghost text (the volatile tail). Text is committed at the last punctuation mark of a
// partial text, at an end of utterance, on request, or after a pause without new
// partial text (a timer on the layer's clock).
//
// Characters are grapheme clusters compared after canonical (NFC) normalisation; white
// space is Unicode white space (line breaks included). One operation at a time runs on
// the layer (a lock); the update callback runs with that lock released and may call the
// layer again. The pause timer holds the layer weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/Core/Clock.h"

namespace sonorin {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind = Kind::manualCommit;
    std::string mark;  // punctuation only: the mark (one character)

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;
    platform::WallTime timestamp{};
};

// What a display shows: committed text followed by ghost text, with one space between
// them when neither has white space at the join.
std::string commitLayerTotal(const std::string& committed, const std::string& ghost);

class PunctuationCommitLayer {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // A negative or not-a-number timeout counts as 0; an infinite one never fires.
    PunctuationCommitLayer(double debounceTimeout = 1.0, std::set<std::string> punctuationMarks = {".", "?", "!"},
                           bool commitOnTimeout = true, platform::Clock* clock = nullptr);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // `text` is the recogniser's partial text of what has not been committed yet.
    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    std::string committedText() const;
    std::string ghostText() const;
    std::uint64_t debounceGeneration() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace sonorin
