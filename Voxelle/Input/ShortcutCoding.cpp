/*
 * Converts shortcuts, and the per-action document of them, to and from their stored JSON text.
 * Encoding writes the text by hand. Decoding parses with a bounded parser, then walks the tree
 * through decodeShortcutValue and decodeTrigger, which check each value with readInteger and
 * payload. Every decoding failure, parser errors included, leaves through fail as
 * ShortcutDecodingError.
 */
#include "Voxelle/Input/ShortcutCoding.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Core/BoundedJson.h"

namespace voxelle {

namespace {

using json = nlohmann::json;

// The single exit for decode errors; its message becomes what().
[[noreturn]] void fail(const std::string& why) { throw ShortcutDecodingError(why); }

// An integer JSON number within [lo, hi].
std::int64_t readInteger(const json& v, const char* what, std::int64_t lo, std::int64_t hi) {
    // Floats such as 49.0, strings and booleans are rejected because neither number test accepts
    // them; unsigned values above the int64 maximum fail before the cast could wrap.
    std::int64_t n = 0;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(std::string(what) + " out of range");
        n = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else {
        fail(std::string("Expected an integer for ") + what);
    }
    if (n < lo || n > hi) fail(std::string(what) + " out of range");
    return n;
}

// Only the _0 member is read; any other members of the case object are ignored.
const json& payload(const json& caseValue, const char* caseName) {
    if (!caseValue.is_object()) fail(std::string("Expected an object for ") + caseName);
    auto it = caseValue.find("_0");
    if (it == caseValue.end()) fail(std::string("Missing _0 for ") + caseName);
    return *it;
}

Shortcut::Trigger decodeTrigger(const json& t) {
    if (!t.is_object()) fail("Expected an object for trigger");
    static constexpr const char* names[] = {"key", "mouseButton", "modifiersOnly"};
    const char* found = nullptr;
    // Unrelated members are not counted, so {"key":{"_0":49},"x":1} decodes, while an object
    // naming none of the three cases, or two of them, fails.
    int count = 0;
    for (auto* n : names)
        if (t.contains(n)) {
            found = n;
            ++count;
        }
    if (count != 1) fail(kInvalidNumberOfKeys);
    const json& value = t.at(found);
    std::string_view name(found);
    // The 0..65535 bound makes the cast to uint16_t lossless.
    if (name == "key")
        return Shortcut::Trigger::key(static_cast<std::uint16_t>(readInteger(payload(value, found), "key", 0, 65535)));
    if (name == "mouseButton")
        return Shortcut::Trigger::mouseButton(readInteger(payload(value, found), "mouseButton",
                                                          std::numeric_limits<std::int64_t>::min(),
                                                          std::numeric_limits<std::int64_t>::max()));
    // The modifiersOnly case carries no payload but must still be an object, such as {}.
    if (!value.is_object()) fail("Expected an object for modifiersOnly");
    return Shortcut::Trigger::modifiersOnly();
}

Shortcut decodeShortcutValue(const json& v) {
    if (!v.is_object()) fail("Expected an object for a shortcut");
    auto m = v.find("modifiers");
    if (m == v.end()) fail("Missing modifiers");
    auto t = v.find("trigger");
    if (t == v.end()) fail("Missing trigger");
    Shortcut s;
    // Any int64 is accepted, so bits beyond the five known modifiers survive a decode and
    // re-encode.
    s.modifiers.rawValue = readInteger(*m, "modifiers", std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max());
    s.trigger = decodeTrigger(*t);
    return s;
}

json parse(std::string_view text) {
    try {
        // The stored document is a settings value: however long it is, it is parsed only
        // as far as a shortcut document nests and numbers its values.
        return platform::parseBoundedJson(text, {16, std::size_t{1} << 16});
    } catch (const json::exception& e) {
        // Parser errors are rethrown as ShortcutDecodingError so callers catch one type.
        fail(std::string("Malformed JSON: ") + e.what());
    }
}

}  // namespace

std::string encodeShortcut(const Shortcut& s) {
    // Option with Space encodes as {"modifiers":2,"trigger":{"key":{"_0":49}}}, the same shape
    // decodeShortcut reads back.
    std::string out = "{\"modifiers\":" + std::to_string(s.modifiers.rawValue) + ",\"trigger\":";
    switch (s.trigger.kind) {
        case Shortcut::TriggerKind::key:
            out += "{\"key\":{\"_0\":" + std::to_string(s.trigger.keyCode) + "}}";
            break;
        case Shortcut::TriggerKind::mouseButton:
            out += "{\"mouseButton\":{\"_0\":" + std::to_string(s.trigger.buttonNumber) + "}}";
            break;
        case Shortcut::TriggerKind::modifiersOnly: out += "{\"modifiersOnly\":{}}"; break;
    }
    out += "}";
    return out;
}

Shortcut decodeShortcut(std::string_view text) { return decodeShortcutValue(parse(text)); }

std::string encodeShortcutDocument(const ShortcutTable& table) {
    std::string out = "{";
    bool first = true;
    // Walking allShortcutActions fixes the member order whatever the map holds; an action mapped
    // to an empty list still writes "name":[].
    for (auto action : allShortcutActions) {
        auto it = table.find(action);
        if (it == table.end()) continue;
        if (!first) out += ",";
        first = false;
        out += "\"";
        out += toRaw(action);
        out += "\":[";
        for (std::size_t i = 0; i < it->second.size(); ++i) {
            if (i) out += ",";
            out += encodeShortcut(it->second[i]);
        }
        out += "]";
    }
    out += "}";
    return out;
}

ShortcutTable decodeShortcutDocument(std::string_view text) {
    json doc = parse(text);
    if (!doc.is_object()) fail("Expected an object for the shortcut document");
    ShortcutTable table;
    // Each member is fully decoded before its name is checked, so a bad shortcut under an unknown
    // name still fails the whole document.
    for (auto& [name, value] : doc.items()) {
        if (!value.is_array()) fail("Expected an array for " + name);
        std::vector<Shortcut> list;
        list.reserve(value.size());
        for (auto& item : value) list.push_back(decodeShortcutValue(item));
        if (auto action = shortcutActionFromRaw(name)) table[*action] = std::move(list);
    }
    return table;
}

}  // namespace voxelle
