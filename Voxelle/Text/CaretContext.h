#pragma once
// What the text before the caret asks of a dictated phrase.
namespace voxelle {

struct CaretContext {
    // The next dictated word starts a sentence.
    bool capitalisesSentenceStart = true;
    // A space must be put before the dictated text.
    bool needsLeadingSpace = false;

    bool operator==(const CaretContext&) const = default;
};

}  // namespace voxelle
