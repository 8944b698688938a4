#include "Platform/Core/BoundedJson.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Json = nlohmann::json;

// Builds the tree from the parser's events, counting as it goes.
class BoundedTreeBuilder {
public:
    explicit BoundedTreeBuilder(const JsonBounds& bounds) : bounds_(bounds) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
    bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool key(Json::string_t& k) {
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
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        if (const auto* error = dynamic_cast<const Json::parse_error*>(&e)) throw *error;
        throw Json::parse_error::create(101, position, e.what(), nullptr);
    }

    Json take() { return std::move(root_); }

private:
    bool open(Json::value_t kind) {
        if (stack_.size() >= bounds_.maxDepth)
            throw JsonBoundsError("JSON values nest deeper than " + std::to_string(bounds_.maxDepth) + " levels");
        Json* container = put(Json(kind));
        stack_.push_back(container);
        return true;
    }

    template <class Value>
    Json* put(Value&& value) {
        if (++values_ > bounds_.maxValues)
            throw JsonBoundsError("JSON text holds more than " + std::to_string(bounds_.maxValues) + " values");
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

    JsonBounds bounds_;
    Json root_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::size_t values_ = 0;
};

}  // namespace

Json parseBoundedJson(std::string_view text, const JsonBounds& bounds) {
    try {
        BoundedTreeBuilder builder(bounds);
        Json::sax_parse(text.begin(), text.end(), &builder);
        return builder.take();
    } catch (const std::bad_alloc&) {
        // Within the bounds, and still more than the memory left.
        throw JsonBoundsError("there is not enough memory to hold its values");
    }
}

Json readBoundedJsonFile(const std::filesystem::path& file, const FileBound& bound, const JsonBounds& bounds) {
    const std::string text = readRegularFile(file, bound);
    try {
        return parseBoundedJson(text, bounds);
    } catch (const JsonBoundsError& e) {
        throw JsonBoundsError(file.string() + ": " + e.what());
    }
}

}  // namespace platform
