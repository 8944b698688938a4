/*
 * Builds an nlohmann::json tree from the bounded event stream. parseBoundedJson hands a
 * TreeBuilder to readBoundedJsonEvents, which counts depth and values before each event reaches
 * the builder, then moves the finished root out. The jsonbounds functions throw the errors that
 * the header's template raises. The builder keeps a stack of pointers to the containers still
 * open, and the member slot made by the last key read.
 */
#include "Platform/Core/BoundedJson.h"

#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace jsonbounds {

void refuseDepth(const JsonBounds& bounds) {
    throw JsonBoundsError("JSON values nest deeper than " + std::to_string(bounds.maxDepth) + " levels");
}

void refuseValues(const JsonBounds& bounds) {
    throw JsonBoundsError("JSON text holds more than " + std::to_string(bounds.maxValues) + " values");
}

void refuseMemory() { throw JsonBoundsError("there is not enough memory to hold its values"); }

// With no file the error is thrown again as it is; with one, a new error carries the path before
// the words.
void rethrowNaming(const JsonBoundsError& error, const std::filesystem::path& file) {
    if (file.empty()) throw error;
    throw JsonBoundsError(file.string() + ": " + error.what());
}

// A parse_error is thrown as itself; any other library exception becomes a parse_error with code
// 101 at `position`, so text that is not JSON always surfaces as parse_error.
void rethrowParseError(std::size_t position, const nlohmann::detail::exception& error) {
    if (const auto* e = dynamic_cast<const nlohmann::json::parse_error*>(&error)) throw *e;
    throw nlohmann::json::parse_error::create(101, position, error.what(), nullptr);
}

}  // namespace jsonbounds

namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events (counted and bounded before they get here).
class TreeBuilder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
    bool string(Json::string_t& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool key(Json::string_t& k) {
        // operator[] makes the member, or finds the one a repeated key already made, and the next
        // value event writes through member_, so the last value wins.
        member_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    Json take() { return std::move(root_); }

private:
    bool open(Json::value_t kind) {
        // A pointer to an array's last element stays valid while that child is open, because its
        // parent receives nothing more until the child's end event pops it.
        stack_.push_back(place(Json(kind)));
        return true;
    }

    template <class Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }

    template <class Value>
    Json* place(Value&& value) {
        // An empty stack means this is the top-level value.
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<Value>(value));
            return &parent.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    Json root_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
};

}  // namespace

// With an empty path, bound errors name no file.
Json parseBoundedJson(std::string_view text, const JsonBounds& bounds) { return parseBoundedJson(text, bounds, {}); }

Json parseBoundedJson(std::string_view text, const JsonBounds& bounds, const std::filesystem::path& file) {
    TreeBuilder builder;
    readBoundedJsonEvents(text, bounds, builder, file);
    return builder.take();
}

Json readBoundedJsonFile(const std::filesystem::path& file, const FileBound& bound, const JsonBounds& bounds) {
    // readRegularFile's errors come before any parsing, and the path is passed on so that bound
    // errors name it.
    return parseBoundedJson(readRegularFile(file, bound), bounds, file);
}

}  // namespace platform
