#pragma once
// The spoken form of an SSML say-as element's content: lower-case English words (month
// names capitalised). What a rule cannot read comes back as the trimmed content.
#include <optional>
#include <string>
#include <string_view>

namespace sonorin {

struct SayAsInterpreter {
    SayAsInterpreter() = delete;

    // interpretAs is matched lower-cased and trimmed: characters/spell-out, cardinal/number,
    // ordinal, digits, date (format "mdy" when absent), time, telephone, fraction. Any other
    // value returns the content exactly as given. Never fails.
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 const std::optional<std::string>& format);
};

}  // namespace sonorin
