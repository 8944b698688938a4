/*
 * Recognizes a spoken enumeration that counts up from one and rewrites it as numbered lines,
 * keeping any words before the first "one" as a leading line. value() maps a word's key to a list
 * number, and apply() splits the words at each successive number to form the items.
 */
#include "Voxelle/Text/NumberedListStage.h"

#include <charconv>
#include <vector>

#include "Voxelle/Text/TextUnits.h"

namespace voxelle {

const std::unordered_map<std::string, int>& NumberedListStage::numberWords() {
    static const std::unordered_map<std::string, int> table{
        {"one", 1},       {"two", 2},        {"three", 3},     {"four", 4},     {"five", 5},
        {"six", 6},       {"seven", 7},      {"eight", 8},     {"nine", 9},     {"ten", 10},
        {"eleven", 11},   {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},
        {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},
    };
    return table;
}

std::optional<int> NumberedListStage::value(std::string_view word) {
    const std::string key = textunits::wordKey(word);
    // Number words are looked up first; otherwise the key must be an optional sign followed by
    // ASCII digits.
    if (auto it = numberWords().find(key); it != numberWords().end()) return it->second;

    std::string_view digits = key;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The sign is removed here because from_chars does not accept a leading '+'; "+3" gives 3, and
    // "-3" falls outside 1 to 20.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A numeral too large for 64 bits fails here and gives no value.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) v = -v;
    if (v < 1 || v > 20) return std::nullopt;
    return static_cast<int>(v);
}

std::string NumberedListStage::apply(const std::string& text) const {
    const auto words = textunits::words(text);
    std::size_t start = words.size();
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (value(words[i]) == 1) {
            start = i;
            break;
        }
    }
    if (start == words.size()) return text;

    std::vector<std::vector<std::string_view>> items;
    std::vector<std::string_view> current;
    int expected = 1;
    for (std::size_t i = start; i < words.size(); ++i) {
        // Only the next expected number starts a new item, and any other number word stays in the
        // item's text; the first "one" opens item 1 without pushing the empty list before it.
        if (value(words[i]) == expected) {
            if (expected >= 2) items.push_back(std::move(current));
            current.clear();
            ++expected;
        } else {
            current.push_back(words[i]);
        }
    }
    items.push_back(std::move(current));

    // Needs at least two items, none of them empty: "buy one eggs two milk" gives "buy\n1.
    // eggs\n2. milk", while "one two milk" is left unchanged because item 1 is empty.
    if (items.size() < 2) return text;
    for (const auto& item : items)
        if (item.empty()) return text;

    std::string list;
    for (std::size_t k = 0; k < items.size(); ++k) {
        std::string line = textunits::join(items[k], " ");
        while (!line.empty() && (line.back() == ',' || line.back() == ';')) line.pop_back();
        if (k) list += '\n';
        list += std::to_string(k + 1);
        list += ". ";
        list += line;
    }
    const std::string prefix =
        textunits::join(std::vector<std::string_view>(words.begin(), words.begin() + static_cast<long>(start)), " ");
    return prefix.empty() ? list : prefix + "\n" + list;
}

}  // namespace voxelle
