#pragma once
// Parsing JSON whose size is not ours to choose. A byte bound on a file does not bound the
// tree parsed from it (a few bytes of "[]," each become a node of their own, and nested
// brackets make deep recursion): the parse here refuses values that nest deeper, or
// number more, than the bounds its caller gives for what the text holds.
#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Core/RegularFile.h"

namespace platform {

struct JsonBounds {
    // Arrays and objects open inside each other at most this many times (the top-level
    // array or object is the first).
    std::size_t maxDepth = 64;
    // Values of every kind (containers, strings, numbers, ...; keys not counted).
    std::size_t maxValues = std::size_t{1} << 20;
};

// A text past its bounds. what() says which: "JSON values nest deeper than 64 levels",
// "JSON text holds more than 1048576 values" (or, within them, "there is not enough memory
// to hold its values"), after the path of the file that held the text where the reader
// knows it ("/…/vocab.json: JSON text holds more than 262144 values"). It is one of the
// JSON library's exceptions, so a caller that reports the library's errors reports it
// alike.
class JsonBoundsError : public nlohmann::json::exception {
public:
    explicit JsonBoundsError(const std::string& reason) : nlohmann::json::exception(101, reason.c_str()) {}
};

// The one JSON value of `text`, as nlohmann::json::parse gives it (a repeated key keeps its
// last value). Throws the library's nlohmann::json::parse_error for text that is not JSON,
// and JsonBoundsError as soon as the text passes a bound (nothing more is parsed then).
nlohmann::json parseBoundedJson(std::string_view text, const JsonBounds& bounds);
// The same for a text read from `file`: a JsonBoundsError names the file first.
nlohmann::json parseBoundedJson(std::string_view text, const JsonBounds& bounds, const std::filesystem::path& file);

// The JSON value of a regular file within `bound` (readRegularFile), parsed within
// `bounds`: throws FileReadError, the library's parse_error unchanged, or JsonBoundsError
// whose what() begins with the file's path ("/…/metadata.json: JSON values nest ...").
nlohmann::json readBoundedJsonFile(const std::filesystem::path& file, const FileBound& bound, const JsonBounds& bounds);

// Hands the values of `text` to `events` one by one as the parser meets them (the
// library's SAX interface: null(), boolean(), number_integer(), number_unsigned(),
// number_float(), string(), binary(), start_object(), key(), end_object(), start_array(),
// end_array(); each returns true to go on), within `bounds`, and builds nothing itself:
// a reader that keeps only what it reads into costs no tree. Throws the library's
// parse_error for text that is not JSON and JsonBoundsError past a bound (naming `file`
// when one is given) before `events` sees the value past it; what `events` throws passes
// unchanged.
template <class Events>
void readBoundedJsonEvents(std::string_view text, const JsonBounds& bounds, Events& events,
                           const std::filesystem::path& file = {});

// ---------------------------------------------------------------------------------------

namespace jsonbounds {

[[noreturn]] void refuseDepth(const JsonBounds& bounds);
[[noreturn]] void refuseValues(const JsonBounds& bounds);
[[noreturn]] void refuseMemory();
// Throws `error` again with `file`'s path before its words when there is a file.
[[noreturn]] void rethrowNaming(const JsonBoundsError& error, const std::filesystem::path& file);
[[noreturn]] void rethrowParseError(std::size_t position, const nlohmann::detail::exception& error);

// Counts what the parser meets and refuses what passes the bounds, then passes it on.
template <class Events>
class BoundedEvents {
public:
    using Json = nlohmann::json;
    BoundedEvents(const JsonBounds& bounds, Events& events) : bounds_(bounds), events_(events) {}

    bool null() { return count() && events_.null(); }
    bool boolean(bool v) { return count() && events_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return count() && events_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return count() && events_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return count() && events_.number_float(v, s); }
    bool string(Json::string_t& v) { return count() && events_.string(v); }
    bool binary(Json::binary_t& v) { return count() && events_.binary(v); }
    bool start_object(std::size_t n) { return open() && events_.start_object(n); }
    bool start_array(std::size_t n) { return open() && events_.start_array(n); }
    bool key(Json::string_t& k) { return events_.key(k); }
    bool end_object() {
        --depth_;
        return events_.end_object();
    }
    bool end_array() {
        --depth_;
        return events_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        rethrowParseError(position, e);
    }

private:
    bool count() {
        if (++values_ > bounds_.maxValues) refuseValues(bounds_);
        return true;
    }
    bool open() {
        if (depth_ >= bounds_.maxDepth) refuseDepth(bounds_);
        ++depth_;
        return count();
    }

    const JsonBounds& bounds_;
    Events& events_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
};

}  // namespace jsonbounds

template <class Events>
void readBoundedJsonEvents(std::string_view text, const JsonBounds& bounds, Events& events, const std::filesystem::path& file) {
    try {
        try {
            jsonbounds::BoundedEvents<Events> bounded(bounds, events);
            nlohmann::json::sax_parse(text.begin(), text.end(), &bounded);
        } catch (const std::bad_alloc&) {
            // Within the bounds, and still more than the memory left.
            jsonbounds::refuseMemory();
        }
    } catch (const JsonBoundsError& e) {
        jsonbounds::rethrowNaming(e, file);
    }
}

}  // namespace platform
