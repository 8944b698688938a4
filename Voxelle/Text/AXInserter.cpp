/*
 * Writes text into an accessibility element's selected text and judges success by whether the
 * element's selection range moved.
 */
#include "Voxelle/Text/AXInserter.h"

namespace voxelle::AXInserter {

std::optional<platform::AXTextRange> selectedRange(const platform::AXElementRef& element) {
    if (!element) return std::nullopt;
    platform::AXValue value;
    if (element->copyAttributeValue("AXSelectedTextRange", value) != platform::AXError::success) return std::nullopt;
    if (const auto* range = value.asRange()) return *range;
    return std::nullopt;
}

bool insert(const std::string& text, const platform::AXElementRef& element) {
    if (!element) return false;
    bool settable = false;
    // A failed query counts the same as an attribute that cannot be set.
    if (element->isAttributeSettable("AXSelectedText", settable) != platform::AXError::success || !settable)
        return false;
    const auto before = selectedRange(element);
    if (element->setAttributeValue("AXSelectedText", platform::AXValue(text)) != platform::AXError::success)
        return false;
    const auto after = selectedRange(element);
    // When either range cannot be read there is no way to tell, so the write counts as taken.
    if (!before || !after) return true;
    // Example: a caret at {10, 0} should stand at {12, 0} after "hi"; an unchanged range means the
    // write was ignored.
    return before->location != after->location || before->length != after->length;
}

}  // namespace voxelle::AXInserter
