#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/FileDigest.h"
#include "Platform/Core/RegularFile.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

const FileBound kTokenBound{4096, "a token"};

// What a read of the file threw, as "<kind>: <what>".
std::string refusal(const fs::path& file, const FileBound& bound) {
    try {
        readRegularFile(file, bound);
    } catch (const FileReadError& e) {
        static const char* kinds[] = {"missing", "notRegular", "tooLarge", "unreadable"};
        EXPECT_EQ(e.file(), file);
        EXPECT_EQ(e.what(), file.string() + ": " + e.reason());
        return std::string(kinds[static_cast<int>(e.kind())]) + ": " + e.reason();
    }
    return "read";
}

}  // namespace

// Whatever stands in a file's place, the read returns at once, refusing it by name without
// reading anything into memory; a regular file within the bound reads whole.
TEST(RegularFileTest, ReadsRegularFilesWithinTheirBoundAndRefusesEverythingElseAtOnce) {
    testsupport::TempHome home;
    const fs::path file = home.path() / "token";
    const struct {
        std::string standIn;
        std::string expected;
    } cases[] = {
        {"FIFO", "notRegular: it is not a regular file"},
        {"folder", "notRegular: it is a folder"},
        {"link to /dev/zero", "notRegular: it is not a regular file"},
        {"sparse file of 8589934592 bytes", "tooLarge: it holds 8589934592 bytes, more than the 4096 a token may hold"},
    };
    const auto standIns = testsupport::hostileStandIns();
    ASSERT_EQ(standIns.size(), std::size(cases));
    for (std::size_t i = 0; i < standIns.size(); ++i) {
        SCOPED_TRACE(standIns[i].name);
        ASSERT_EQ(standIns[i].name, cases[i].standIn);
        standIns[i].place(file);
        testsupport::AllocationWatch watch;
        EXPECT_EQ(refusal(file, kTokenBound), cases[i].expected);
        EXPECT_LT(watch.largest(), std::size_t{1} << 20);
        // The digest of a download in the cache refuses what is no regular file alike.
        if (i < 3) {
            EXPECT_THROW(sha256OfFile(file), FileDigestError);
        }
    }
    fs::remove_all(file);
    EXPECT_EQ(refusal(file, kTokenBound), "missing: it does not exist");
    EXPECT_FALSE(RegularFile::openIfPresent(file).isOpen());

    testsupport::writeFile(file, std::string(4096, 'x'));
    EXPECT_EQ(readRegularFile(file, kTokenBound), std::string(4096, 'x'));
    testsupport::writeFile(file, std::string(4097, 'x'));
    EXPECT_EQ(refusal(file, kTokenBound), "tooLarge: it holds 4097 bytes, more than the 4096 a token may hold");
    EXPECT_EQ(refusal(file, {10, ""}), "tooLarge: it holds 4097 bytes, more than the 10 it may hold");
}

// A byte bound does not bound the tree parsed from the bytes: the parse stops at the depth
// and the number of values its caller allows, having built little; within them it gives
// what the library's own parse gives, and the library's error for text that is not JSON.
TEST(BoundedJsonTest, RefusesTextsPastTheirDepthOrValueBoundBeforeBuildingThem) {
    const JsonBounds bounds{8, 1000};
    const struct {
        std::string name;
        std::string text;
        std::string error;
    } refused[] = {
        {"nested brackets", testsupport::nestedBrackets(4 << 20), "JSON values nest deeper than 8 levels"},
        {"nested objects", [] {
             std::string text;
             for (int i = 0; i < 1 << 20; ++i) text += "{\"\":";
             return text;
         }(), "JSON values nest deeper than 8 levels"},
        {"many small items", testsupport::manyItems(1 << 20), "JSON text holds more than 1000 values"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        testsupport::AllocationWatch watch;
        try {
            const nlohmann::json parsed = parseBoundedJson(c.text, bounds);
            EXPECT_EQ(c.error, "") << parsed.dump().substr(0, 80);
        } catch (const JsonBoundsError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // Nothing near the text's own size, let alone a multiple of it.
        if (testsupport::AllocationWatch::available()) {
            EXPECT_LT(watch.largest(), std::size_t{64} << 10);
        }
    }

    for (const std::string& text : {std::string(R"({"a":[1,2.5,"x",null,true,{"b":{}}],"a":-3,"c":[[[]]]})"), std::string(R"("top")"), std::string("7"),
                                   testsupport::manyItems(999, "0"), testsupport::nestedBrackets(8) + std::string(8, ']')}) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(parseBoundedJson(text, bounds), nlohmann::json::parse(text));
    }
    // The library's own error, word for word.
    const auto parseError = [](const std::function<nlohmann::json()>& parse) -> std::string {
        try {
            return "parsed " + parse().dump();
        } catch (const nlohmann::json::parse_error& e) {
            return e.what();
        }
    };
    for (const std::string text : {"", "{broken", "[1,]", "[1] 2", "\"\xff\""}) {
        SCOPED_TRACE(text);
        const std::string expected = parseError([&] { return nlohmann::json::parse(text); });
        EXPECT_EQ(expected.rfind("[json.exception.parse_error.", 0), 0u) << expected;
        EXPECT_EQ(parseError([&] { return parseBoundedJson(text, bounds); }), expected);
    }
}

// A refusal of a text read from a file names the file, whichever reader parsed it: the
// reader gives the parse the file's path, or reads the file through the helper.
TEST(BoundedJsonTest, ARefusalNamesTheFileTheTextCameFrom) {
    testsupport::TempHome home;
    const fs::path file = home.path() / "data" / "terms.json";
    const JsonBounds bounds{8, 1000};
    const struct {
        std::string text;
        std::string reason;
    } texts[] = {
        {testsupport::nestedBrackets(9), "JSON values nest deeper than 8 levels"},
        {testsupport::manyItems(1000), "JSON text holds more than 1000 values"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.reason);
        testsupport::writeFile(file, t.text);
        EXPECT_EQ(testsupport::errorOf([&] { (void)parseBoundedJson(t.text, bounds); }), t.reason);
        EXPECT_EQ(testsupport::errorOf([&] { (void)parseBoundedJson(t.text, bounds, file); }), file.string() + ": " + t.reason);
        EXPECT_EQ(testsupport::errorOf([&] { (void)readBoundedJsonFile(file, {1 << 20, "a test file"}, bounds); }),
                  file.string() + ": " + t.reason);
    }
    // Text that is not JSON keeps the library's own words.
    EXPECT_EQ(testsupport::errorOf([&] { (void)parseBoundedJson("[1,", bounds, file); }),
              testsupport::errorOf([] { (void)nlohmann::json::parse("[1,"); }));
}

// A reader that keeps only what it needs takes the values one by one, within the same
// bounds, and builds no tree: it sees every value up to the bound and none past it, and
// what it throws itself passes unchanged.
TEST(BoundedJsonTest, EventsAreHandedOverWithinTheBounds) {
    struct Recorder {
        std::string seen;
        std::size_t values = 0;
        bool refuseStrings = false;
        bool value(char kind) {
            seen += kind;
            ++values;
            return true;
        }
        bool null() { return value('n'); }
        bool boolean(bool) { return value('b'); }
        bool number_integer(nlohmann::json::number_integer_t) { return value('i'); }
        bool number_unsigned(nlohmann::json::number_unsigned_t) { return value('u'); }
        bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) { return value('f'); }
        bool string(nlohmann::json::string_t& s) {
            if (refuseStrings) throw std::invalid_argument("no strings: " + s);
            return value('s');
        }
        bool binary(nlohmann::json::binary_t&) { return value('x'); }
        bool start_object(std::size_t) { return value('{'); }
        bool start_array(std::size_t) { return value('['); }
        bool key(nlohmann::json::string_t& k) {
            seen += "k" + k;
            return true;
        }
        bool end_object() {
            seen += '}';
            return true;
        }
        bool end_array() {
            seen += ']';
            return true;
        }
    };
    const std::string text = R"({"a": [null, true, -1, 2, 2.5, "x", {}], "b": []})";  // ten values
    Recorder all;
    readBoundedJsonEvents(text, {3, 10}, all);
    EXPECT_EQ(all.seen, "{ka[nbiufs{}]kb[]}");

    Recorder bounded;
    EXPECT_EQ(testsupport::errorOf([&] { readBoundedJsonEvents(text, {3, 9}, bounded, "/x/terms.json"); }),
              "/x/terms.json: JSON text holds more than 9 values");
    EXPECT_EQ(bounded.seen, "{ka[nbiufs{}]kb");
    Recorder shallow;
    EXPECT_EQ(testsupport::errorOf([&] { readBoundedJsonEvents(text, {2, 100}, shallow); }), "JSON values nest deeper than 2 levels");
    EXPECT_EQ(shallow.seen, "{ka[nbiufs");

    Recorder refusing;
    refusing.refuseStrings = true;
    EXPECT_THROW(readBoundedJsonEvents(text, {3, 100}, refusing), std::invalid_argument);
}
