#pragma once
// Insertion through accessibility: the focused element's selected text is replaced by
// the transcript. Some applications accept the write and ignore it, so the selection
// range is compared before and after, and an unmoved selection counts as a failure.
#include <optional>
#include <string>

#include "Platform/Accessibility/Accessibility.h"

namespace voxelle::AXInserter {

// True when the element took the text (or its selection cannot be read to tell).
bool insert(const std::string& text, const platform::AXElementRef& element);
// The element's "AXSelectedTextRange", when it can be read.
std::optional<platform::AXTextRange> selectedRange(const platform::AXElementRef& element);

}  // namespace voxelle::AXInserter
