// The SSML subset: element cases, word indices, a comparison with the element expressions
// run by ICU, and hostile input.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <random>

#include "Sonorin/TTS/Frontend/SSMLProcessor.h"
#include "Sonorin/TTS/Frontend/SayAsInterpreter.h"

using sonorin::SSMLParsedTag;
using sonorin::SSMLProcessor;
using sonorin::SSMLTagParser;
using sonorin::TtsPhoneticOverride;
using Tokens = std::vector<std::string>;

namespace {

// A ph value of six space-separated IPA tokens, some spanning several scalars, used to check
// tokens, raw and scalarTokens.
const char* const kTomatoPh = "t \u0259 m \u02c8e\u026a t o\u028a";

// The processor's text as the element expressions give it when ICU runs them naively and
// the replacements are made from the end backwards.
std::string referenceText(const std::string& input) {
    // Input without '<' can hold no element, so it is returned as is.
    if (input.find('<') == std::string::npos) return input;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(input);
    // begin and end are UTF-16 offsets into text, as the ICU matcher reports them.
    struct Found {
        int32_t begin, end;
        icu::UnicodeString replacement;
    };
    std::vector<Found> found;
    // Finds the first name=value attribute, case-insensitively and after a word boundary. The
    // value stops at either quote character, which is why ph="it's" yields "it". Returns nullopt
    // if the expression fails to build or nothing matches.
    auto attr = [](const icu::UnicodeString& attributes, const char* name) -> std::optional<icu::UnicodeString> {
        UErrorCode status = U_ZERO_ERROR;
        const std::string expression = std::string("\\b") + name + "\\s*=\\s*[\"']([^\"']*)[\"']";
        std::unique_ptr<icu::RegexMatcher> m(
            new icu::RegexMatcher(icu::UnicodeString::fromUTF8(expression), attributes, UREGEX_CASE_INSENSITIVE, status));
        if (U_FAILURE(status) || !m->find(status)) return std::nullopt;
        return m->group(1, status);
    };
    // Each element name is matched over the original text on its own pass, and content may not
    // contain '<'. So an element wrapping another is left in place while the inner one is
    // replaced.
    for (const char* name : {"phoneme", "sub", "say-as"}) {
        UErrorCode status = U_ZERO_ERROR;
        // The name must be followed by whitespace and at least one attribute character, and the
        // closing tag must repeat the name, in any case.
        const std::string expression = std::string("<") + name + "\\s+([^>]+)>([^<]*)</" + name + ">";
        icu::RegexMatcher m(icu::UnicodeString::fromUTF8(expression), text, UREGEX_CASE_INSENSITIVE, status);
        while (m.find(status) && U_SUCCESS(status)) {
            const icu::UnicodeString attributes = m.group(1, status);
            const icu::UnicodeString content = m.group(2, status);
            std::optional<icu::UnicodeString> replacement;
            // phoneme keeps its content only when ph is present. sub becomes its alias, or stays
            // when there is none. say-as needs interpret-as and passes format only when it is
            // present.
            if (std::string(name) == "phoneme") {
                if (attr(attributes, "ph")) replacement = content;
            } else if (std::string(name) == "sub") {
                replacement = attr(attributes, "alias");
            } else if (const auto kind = attr(attributes, "interpret-as")) {
                std::string c, k, f;
                content.toUTF8String(c);
                kind->toUTF8String(k);
                std::optional<std::string> format;
                // toUTF8String returns its argument string, which is assigned into the optional.
                if (const auto fv = attr(attributes, "format")) format = fv->toUTF8String(f);
                replacement = icu::UnicodeString::fromUTF8(sonorin::SayAsInterpreter::interpret(c, k, format));
            }
            if (replacement) found.push_back({m.start(status), m.end(status), *replacement});
        }
    }
    // Replacing from the highest begin down keeps the offsets of the spans still to be replaced
    // valid.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.begin > b.begin; });
    icu::UnicodeString working = text;
    for (const Found& f : found) working.replace(f.begin, f.end - f.begin, f.replacement);
    std::string out;
    working.toUTF8String(out);
    return out;
}

}  // namespace

TEST(SSMLProcessor, Elements) {
    struct Case {
        const char* input;
        const char* text;
        std::vector<std::pair<long, std::string>> overrides;  // word index, word
    };
    // Override word indices count words of the output text, and the word is the trimmed content.
    // re<phoneme>cord</phoneme> gives index 0 for cord, and adjacent elements share index 0 and
    // come last first. An ASCII apostrophe or U+02BC keeps don't as one word, but U+2019 splits
    // it, and an emoji counts as a word. Elements missing their required attribute, and
    // self-closing, unclosed or mismatched ones, are left verbatim, as are other SSML tags. Long s
    // matches sub case-insensitively.
    const Case cases[] = {
        {"a > b & c", "a > b & c", {}},
        {"Say <phoneme alphabet=\"ipa\" ph=\"t\">tomato</phoneme> now", "Say tomato now", {{1, "tomato"}}},
        {"<SUB ALIAS='World Health Organization'>WHO</Sub> said <phoneme ph='h a\u026a'>hi</phoneme>",
         "World Health Organization said hi", {{4, "hi"}}},
        {"re<phoneme ph=\"k\">cord</phoneme> it", "record it", {{0, "cord"}}},
        {"one re<phoneme ph=\"k\">cord</phoneme>", "one record", {{1, "cord"}}},
        {"<phoneme ph=\"a\">x</phoneme><phoneme ph=\"b\">y</phoneme>", "xy", {{0, "y"}, {0, "x"}}},
        {"don't <phoneme ph='p'>go</phoneme>", "don't go", {{1, "go"}}},
        {"don\u02bct <phoneme ph='p'>go</phoneme>", "don\u02bct go", {{1, "go"}}},
        {"don\u2019t <phoneme ph='p'>go</phoneme>", "don\u2019t go", {{2, "go"}}},
        {"\U0001F600 <phoneme ph='p'>go</phoneme>", "\U0001F600 go", {{1, "go"}}},
        {"<phoneme ph='p'>  go  </phoneme>", "  go  ", {{0, "go"}}},
        {"It is <say-as interpret-as=\"cardinal\">42</say-as> today", "It is forty-two today", {}},
        {"<say-as interpret-as='date' format='ymd'>2024-01-15</say-as>", "twenty twenty-four January fifteenth", {}},
        {"<say-as interpret-as='digits'>abc</say-as>!", "!", {}},
        {"<phoneme alphabet='ipa'>x</phoneme>", "<phoneme alphabet='ipa'>x</phoneme>", {}},
        {"<sub>x</sub> <say-as format='y'>1</say-as>", "<sub>x</sub> <say-as format='y'>1</say-as>", {}},
        {"<phoneme>x</phoneme>", "<phoneme>x</phoneme>", {}},
        {"<phoneme ph='a'/>", "<phoneme ph='a'/>", {}},
        {"<speak><break time='1s'/><emphasis>hi</emphasis></speak>",
         "<speak><break time='1s'/><emphasis>hi</emphasis></speak>", {}},
        {"<phoneme ph='a'>x<sub alias='y'>z</sub></phoneme>", "<phoneme ph='a'>xy</phoneme>", {}},
        {"<phoneme ph='a\">x</phoneme>", "x", {{0, "x"}}},
        {"<phoneme ph=\"it's\">x</phoneme>", "x", {{0, "x"}}},  // either quote closes: ph is "it"
        {"<phoneme ph='a'>x</phoneme", "<phoneme ph='a'>x</phoneme", {}},
        {"<phoneme ph='a'>x</sub>", "<phoneme ph='a'>x</sub>", {}},
        {"<phonemeph='a'>x</phoneme>", "<phonemeph='a'>x</phoneme>", {}},
        {"<sub  >x</sub>", "<sub  >x</sub>", {}},
        {"<\u017fub alias='y'>x</\u017fub>", "y", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text);
        std::vector<std::pair<long, std::string>> got;
        // Only the word index and word are compared here; the other override fields are checked in
        // the next test.
        for (const auto& o : result.phoneticOverrides) got.emplace_back(o.wordIndex, o.word);
        EXPECT_EQ(got, c.overrides);
    }
}

TEST(SSMLProcessor, PhonemeOverrideFields) {
    const std::string input = std::string("Say <phoneme alphabet=\"ipa\" ph=\"") + kTomatoPh + "\">tomato</phoneme> now";
    const auto result = SSMLProcessor::process(input);
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const TtsPhoneticOverride& o = result.phoneticOverrides[0];
    // tokens splits raw on whitespace, while scalarTokens holds one entry per Unicode scalar,
    // spaces included.
    EXPECT_EQ(o.tokens, (Tokens{"t", "\u0259", "m", "\u02c8e\u026a", "t", "o\u028a"}));
    EXPECT_EQ(o.raw, kTomatoPh);
    EXPECT_EQ(o.scalarTokens, (Tokens{"t", " ", "\u0259", " ", "m", " ", "\u02c8", "e", "\u026a", " ", "t", " ", "o",
                                      "\u028a"}));

    // Tab and no-break space count as separators for tokens but still appear in scalarTokens.
    const auto single = SSMLProcessor::process("<phoneme ph=' \tab\u00a0'>x</phoneme>").phoneticOverrides.at(0);
    EXPECT_EQ(single.tokens, Tokens{"ab"});
    EXPECT_EQ(single.scalarTokens, (Tokens{" ", "\t", "a", "b", "\u00a0"}));
    const auto empty = SSMLProcessor::process("<phoneme ph=''>x</phoneme>").phoneticOverrides.at(0);
    // An empty ph gives one empty token and no scalars, while the extra spaces below give no empty
    // tokens.
    EXPECT_EQ(empty.tokens, Tokens{""});
    EXPECT_TRUE(empty.scalarTokens.empty());
    const auto spaced = SSMLProcessor::process("<phoneme ph='a  b '>x</phoneme>").phoneticOverrides.at(0);
    EXPECT_EQ(spaced.tokens, (Tokens{"a", "b"}));
}

TEST(SSMLTagParser, TagsLastFirstWithAttributes) {
    const std::string input = "<say-as interpret-as='date' FORMAT=\"DMY\">1</say-as> <sub alias=''>x</sub> "
                              "<phoneme ph='p'>w</phoneme>";
    // Tags come back ordered by descending begin offset.
    const auto tags = SSMLTagParser::parse(input);
    ASSERT_EQ(tags.size(), 3u);
    // A phoneme without an alphabet attribute gets "ipa".
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[0].type), (SSMLParsedTag::Phoneme{"ipa", "p", "w"}));
    EXPECT_EQ(std::get<SSMLParsedTag::Sub>(tags[1].type), (SSMLParsedTag::Sub{"", "x"}));
    // Attribute names match in any case while values keep theirs, and an empty alias still yields
    // a Sub tag.
    EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(tags[2].type), (SSMLParsedTag::SayAs{"date", std::string("DMY"), "1"}));
    // begin and end are byte offsets with end exclusive, so the first tag in the result ends at
    // input.size().
    EXPECT_EQ(input.substr(tags[1].begin, tags[1].end - tags[1].begin), "<sub alias=''>x</sub>");
    EXPECT_EQ(tags[2].begin, 0u);
    EXPECT_EQ(tags[0].end, input.size());
}

TEST(SSMLProcessor, AgreesWithTheElementExpressionsRunByIcu) {
    // The pieces mix element fragments, long s, both quotes and several kinds of Unicode
    // whitespace, such as no-break space, NEL, line separator and ideographic space. Both sides
    // must therefore agree on what \s and case folding match.
    const std::vector<std::string> pieces = {
        "<phoneme", "<PHONEME", "<sub", "<\u017fub", "<say-as", "<Say-As", " ", "  ", "\t", "\n", "\u00a0", "\u000b",
        "\u0085", "\u2028", "\u3000", "ph='a b'", "ph=\"x\"", "alias='A'", "interpret-as='digits'", "format='y'", ">",
        "<", "/", "</phoneme>", "</sub>", "</SAY-AS>", "</\u017fub>", "word", "12", "'", "\"", "\u00e9", "x",
    };
    // A fixed seed makes every failing input reproducible.
    std::mt19937 rng(2026);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        for (int i = length(rng); i > 0; --i) input += pieces[pick(rng)];
        SCOPED_TRACE(input);
        // ASSERT stops at the first mismatch, and the trace shows that input.
        ASSERT_EQ(SSMLProcessor::process(input).text, referenceText(input));
    }
}

TEST(SSMLProcessor, HostileInput) {
    // A megabyte of openers without ">": nothing matches, and it stays linear.
    std::string openers;
    while (openers.size() < (1u << 20)) openers += "<phoneme ";
    EXPECT_EQ(SSMLProcessor::process(openers).text, openers);
    std::string unclosed;
    while (unclosed.size() < (1u << 20)) unclosed += "<sub alias='a'>b";
    // Each repeat has a complete start tag but never a closing tag, so nothing is replaced here
    // either.
    EXPECT_EQ(SSMLProcessor::process(unclosed).text, unclosed);

    // Invalid UTF-8 and NUL outside elements pass through byte for byte.
    const std::string bytes("a\xff\0<sub alias='x'>y</sub>\xc3", 26);
    // The explicit lengths count past the embedded NUL: 3 bytes before the element, 22 of element
    // and 1 after make 26. The result is a, 0xFF, NUL, x, 0xC3.
    EXPECT_EQ(SSMLProcessor::process(bytes).text, std::string("a\xff\0x\xc3", 5));
    const auto inside = SSMLProcessor::process(std::string("<phoneme ph='\xff'>\xfe</phoneme>"));
    ASSERT_EQ(inside.phoneticOverrides.size(), 1u);
    // Invalid UTF-8 inside ph becomes U+FFFD in raw, unlike bytes outside elements, which pass
    // through unchanged.
    EXPECT_EQ(inside.phoneticOverrides[0].raw, "\ufffd");

    // Many elements: every one replaced.
    std::string many;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        many += "w <phoneme ph='p'>x</phoneme> <sub alias='s'>t</sub> ";
        expected += "w x s ";
    }
    const auto result = SSMLProcessor::process(many);
    EXPECT_EQ(result.text, expected);
    ASSERT_EQ(result.phoneticOverrides.size(), 2000u);
    // Each repeat adds three words, w x s, so the phoneme of repeat i sits at word index 3i + 1,
    // and the last one, i = 1999, at 5998.
    EXPECT_EQ(result.phoneticOverrides.back().wordIndex, 3 * 1999 + 1);
}
