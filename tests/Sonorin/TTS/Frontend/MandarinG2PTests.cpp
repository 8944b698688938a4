// The g2pW classifier's vocabulary and encoding, its choice over a substitute classifier
// whose logits peak at a scripted label, and the whole Mandarin pipeline.
#include <gtest/gtest.h>

#include <mutex>

#include "Sonorin/TTS/Frontend/KokoroAne.h"
#include "Sonorin/TTS/Frontend/MandarinG2P.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/SubstituteModels.h"
#include "tests/Support/TempHome.h"

namespace fs = std::filesystem;
namespace ml = platform::ml;
using namespace sonorin;

namespace {

// The substitute classifier: for each token position, the label index whose logit peaks.
struct Classifier {
    // Every predict call holds this lock, because predict reads and writes the fields below.
    std::mutex mutex;
    std::map<std::int32_t, std::size_t> peakAt;  // token position -> label index
    std::vector<std::int32_t> positions;          // target positions seen
    std::vector<std::int32_t> firstIds;           // input_ids of the last call
    // The number of zero logits returned when fixed is empty.
    std::size_t width = 8;
    // When set, predict throws. noLogits instead returns a map with no "logits" entry.
    bool fail = false;
    bool noLogits = false;
    std::vector<float> fixed;  // when set, the logits returned
};

// Declares three int32 sequence inputs of shape [1, -1] and a one-element target_position. predict
// records the target position and the ids, then returns float16 logits. These are the fixed values
// if any, else width zeros with 5.0 at peakAt[position]. The lambda captures c by reference, so
// the Classifier must outlive the model.
ml::SubstituteModel classifierModel(Classifier& c) {
    ml::SubstituteModel m;
    for (const char* name : {"input_ids", "attention_mask", "token_type_ids"}) {
        m.description.inputs.push_back(ml::multiArrayFeature(name, {1, -1}, ml::MultiArrayDataType::int32));
    }
    m.description.inputs.push_back(ml::multiArrayFeature("target_position", {1}, ml::MultiArrayDataType::int32));
    m.predict = [&c](const ml::FeatureProvider& in, const ml::StateBuffers*) {
        std::lock_guard lock(c.mutex);
        if (c.fail) throw std::runtime_error("classifier broke");
        const ml::MultiArray target = *in.featureValue("target_position")->multiArrayValue();
        const ml::MultiArray ids = *in.featureValue("input_ids")->multiArrayValue();
        const auto position = static_cast<std::int32_t>(target.value(std::size_t{0}));
        c.positions.push_back(position);
        c.firstIds.clear();
        for (std::size_t i = 0; i < ids.count(); ++i) c.firstIds.push_back(static_cast<std::int32_t>(ids.value(i)));
        if (c.noLogits) return ml::FeatureMap{};
        const std::vector<float> values = c.fixed.empty() ? std::vector<float>(c.width, 0.0f) : c.fixed;
        ml::MultiArray logits({1, values.size()}, ml::MultiArrayDataType::float16);
        for (std::size_t i = 0; i < values.size(); ++i) logits.setValue(i, values[i]);
        if (c.fixed.empty() && c.peakAt.count(position)) logits.setValue(c.peakAt[position], 5.0);
        return ml::FeatureMap{{"logits", logits}};
    };
    return m;
}

// Splits UTF-8 text into code-point slices. Each slice starts at the current byte and extends over
// any following 10xxxxxx continuation bytes. The views point into text, which must outlive them.
std::vector<std::string_view> charsOf(const std::string& text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i + 1;
        while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
        out.push_back(std::string_view(text).substr(i, j - i));
        i = j;
    }
    return out;
}

// Phrase entries (世界, 银行) and per-character readings with tone marks. The tests below depend on
// the first listed reading being the dictionary pick, for example hǎo for 好.
MandarinPinyinDict g2pSampleDict() {
    return MandarinPinyinDict({{"世界", {"shì", "jiè"}}, {"银行", {"yín", "háng"}}},
                              {{U'你', {"nǐ"}},
                               {U'好', {"hǎo", "hào"}},
                               {U'行', {"xíng", "háng"}},
                               {U'不', {"bù"}},
                               {U'是', {"shì"}},
                               {U'甲', {"jiǎ"}},
                               {U'乙', {"yǐ"}},
                               {U'丙', {"bǐng"}},
                               {U'花', {"huā"}},
                               {U'儿', {"ér"}},
                               {U'嗯', {"ńg"}},
                               {U'个', {"gè"}},
                               {U'三', {"sān"}}});
}

// Ids are line indices: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 你 4, 好 5, 行 6.
const char* kBertVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n你\n好\n行\n";
// Each line is a character, a tab and one candidate label. 好 and 行 each have two candidates,
// listed in this order.
const char* kCatalog = "好\tㄏㄠˇ\n好\tㄏㄠˋ\n行\tㄒㄧㄥˊ\n行\tㄏㄤˊ\n";

class MandarinG2PTest : public ::testing::Test {
protected:
    // Writes a model under the tag that the fixture's ScopedSubstituteModel registers, so loading
    // it runs classifierModel(classifier). maxLength caps the encoded sequence, including [CLS]
    // and [SEP].
    std::shared_ptr<const MandarinG2pwModel> makeClassifier(std::size_t maxLength = 512) {
        testsupport::writeSubstituteModel(home.path() / "g2pw.mlmodelc", "tts-g2pw");
        return std::make_shared<const MandarinG2pwModel>(ml::Model::load(home.path() / "g2pw.mlmodelc"),
                                                         MandarinBertTokenizer::parse(kBertVocab, "vocab.txt"),
                                                         MandarinPolyphoneCatalog(kCatalog), maxLength);
    }

    testsupport::TempHome home;
    Classifier classifier;
    // Members are built in declaration order, so classifier exists before model captures it by
    // reference.
    testsupport::ScopedSubstituteModel model{"tts-g2pw", classifierModel(classifier)};
};

}  // namespace

TEST(MandarinBertTokenizer, VocabularyFiles) {
    const auto a = MandarinBertTokenizer::parse("[PAD]\n[UNK]\n[CLS]\n[SEP]", "v");
    // The special ids are the line indices of the four required tokens.
    EXPECT_EQ(std::vector<std::int32_t>({a.padId(), a.unkId(), a.clsId(), a.sepId()}), std::vector<std::int32_t>({0, 1, 2, 3}));
    const auto b = MandarinBertTokenizer::parse("[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n", "v");
    // CRLF line endings give the same vocabulary as LF.
    EXPECT_EQ(b.vocab(), a.vocab());
    const auto c = MandarinBertTokenizer::parse("[PAD]\n[UNK]\n[CLS]\n[SEP]\n\nx\n\n\n\nx\n", "v");
    EXPECT_EQ(c.vocab().at("x"), 9);
    EXPECT_EQ(c.vocab().at(""), 8);
    struct Row {
        const char* text;
        const char* message;
    };
    // The errors show [CLS] is checked before [PAD], and [PAD] before [UNK].
    const Row rows[] = {
        {"", "BERT vocab is missing required special token '[CLS]'"},
        {"[CLS]\n[SEP]\n", "BERT vocab is missing required special token '[PAD]'"},
        {"[CLS]\n[SEP]\n[PAD]\n", "BERT vocab is missing required special token '[UNK]'"},
    };
    for (const Row& row : rows) {
        try {
            MandarinBertTokenizer::parse(row.text, "v");
            ADD_FAILURE() << row.text;
        } catch (const MandarinBertTokenizer::LoadError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    testsupport::TempHome home;
    testsupport::writeFile(home.path() / "vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n\xE5\xA5\xBD\n");
    EXPECT_EQ(MandarinBertTokenizer::load(home.path() / "vocab.txt").vocab().at("好"), 4);
    // Invalid UTF-8 in the vocabulary surfaces as filesystem_error, the same type as a missing
    // file.
    testsupport::writeFile(home.path() / "vocab.txt", "[PAD]\n\xFF\n");
    EXPECT_THROW(MandarinBertTokenizer::load(home.path() / "vocab.txt"), fs::filesystem_error);
    EXPECT_THROW(MandarinBertTokenizer::load(home.path() / "none.txt"), fs::filesystem_error);
}

TEST(MandarinBertTokenizer, Encodings) {
    const auto t = MandarinBertTokenizer::parse(kBertVocab, "v");
    const std::string three = "你好龘";
    const auto e = t.encode(charsOf(three), 8);
    // [CLS] 2, 你 4, 好 5, [UNK] 1 for 龘, [SEP] 3, then [PAD] 0 up to length 8. The mask covers the
    // five real tokens, and each character's position is its index plus one for [CLS].
    EXPECT_EQ(e.inputIds, (std::vector<std::int32_t>{2, 4, 5, 1, 3, 0, 0, 0}));
    EXPECT_EQ(e.attentionMask, (std::vector<std::int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e.tokenTypeIds, std::vector<std::int32_t>(8, 0));
    EXPECT_EQ(e.tokenPositionForChar, (std::vector<std::size_t>{1, 2, 3}));

    std::string long_;
    for (int i = 0; i < 600; ++i) long_ += "好";
    // With 600 characters and a limit of 512, only 510 fit between [CLS] and [SEP]. [SEP] takes
    // slot 511, there is no padding, and characters past the 510th get no position.
    const auto l = t.encode(charsOf(long_), 512);
    EXPECT_EQ(l.inputIds.size(), 512u);
    EXPECT_EQ(l.inputIds[511], 3);
    EXPECT_EQ(l.tokenPositionForChar.size(), 510u);
    EXPECT_EQ(l.attentionMask, std::vector<std::int32_t>(512, 1));
}

TEST_F(MandarinG2PTest, ClassifierChoosesAmongCandidates) {
    const auto g2pw = makeClassifier();
    // Labels sorted: ㄏㄠˇ 0, ㄏㄠˋ 1, ㄏㄤˊ 2, ㄒㄧㄥˊ 3.
    const std::string text = "你好行";
    // Token 2 is 好 ([CLS] at 0, 你 at 1), and label 1 is ㄏㄠˋ.
    classifier.peakAt[2] = 1;
    classifier.peakAt[3] = 0;  // not a candidate of 行: its first candidate stays
    // Only 好 (index 1) and 行 (index 2) reach the model, at tokens 2 and 3. 你 is not in the
    // catalog, and -1 and 7 fall outside the text. Results are keyed by character index.
    const auto chosen = g2pw->disambiguate(charsOf(text), {1, 2, 0, -1, 7});
    EXPECT_EQ(chosen, (std::map<long long, std::string>{{1, "ㄏㄠˋ"}, {2, "ㄒㄧㄥˊ"}}));
    EXPECT_EQ(classifier.positions, (std::vector<std::int32_t>{2, 3}));
    // firstIds holds the last call's ids, which start with [CLS], id 2.
    EXPECT_EQ(classifier.firstIds[0], 2);

    classifier.positions.clear();
    // An empty index list makes no model call at all.
    EXPECT_TRUE(g2pw->disambiguate(charsOf(text), {}).empty());
    EXPECT_TRUE(classifier.positions.empty());

    // Equal scores keep the earlier candidate; NaN never wins; a short score list keeps the first.
    classifier.fixed = {0, 0, 0, 1};
    // The peak is at label 3, ㄒㄧㄥˊ, which is a candidate of 行.
    EXPECT_EQ(g2pw->disambiguate(charsOf(text), {2}).at(2), "ㄒㄧㄥˊ");
    classifier.fixed = {0, 0, 1, 1};
    // Labels 2 and 3 tie. The result is ㄒㄧㄥˊ, listed first for 行 in the catalog even though its
    // label index is higher.
    EXPECT_EQ(g2pw->disambiguate(charsOf(text), {2}).at(2), "ㄒㄧㄥˊ");
    classifier.fixed = {0, 0, 2, std::numeric_limits<float>::quiet_NaN()};
    // NaN at label 3 loses to 2.0 at label 2, so ㄏㄤˊ wins.
    EXPECT_EQ(g2pw->disambiguate(charsOf(text), {2}).at(2), "ㄏㄤˊ");
    classifier.fixed = {0, 9};
    // Two scores reach only labels 0 and 1, and neither is a candidate of 行.
    EXPECT_EQ(g2pw->disambiguate(charsOf(text), {2}).at(2), "ㄒㄧㄥˊ");

    classifier.noLogits = true;
    try {
        g2pw->disambiguate(charsOf(text), {1});
        FAIL();
    } catch (const MandarinG2pwModel::InferenceError& e) {
        EXPECT_EQ(std::string(e.what()), "g2pW model output 'logits' is missing");
    }
    // Characters past the length limit are not classified.
    classifier.noLogits = false;
    // A limit of 3 fits only [CLS], 你 and [SEP]. 好 is never encoded, so it gets no result.
    const auto short_ = makeClassifier(3);
    EXPECT_TRUE(short_->disambiguate(charsOf(text), {1}).empty());
}

TEST_F(MandarinG2PTest, DictionaryOnlyReadings) {
    const MandarinG2P g2p(g2pSampleDict(), MandarinCustomLexicon::empty());
    struct Row {
        const char* in;
        const char* out;
    };
    // 你 becomes tone 2 before the third-tone 好, and the full-width comma becomes ','. Latin text
    // and the unknown 龘 stay verbatim. 龘 between 你 and 好 keeps both at tone 3. Whitespace runs
    // collapse and are trimmed. 不 before a fourth tone reads 2, and 花儿 folds into erhua. 银行 takes
    // its phrase reading háng. The digit 3 is read as 三, and 「」 become curly quotes. In 甲乙丙 the
    // first two of three third tones read 2.
    const Row rows[] = {
        {"你好，世界", "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4"},
        {"OK好", "OKㄏㄠ3"},
        {"你龘好", "ㄋㄧ3龘ㄏㄠ3"},
        {"  a\n\n b  ", "a b"},
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"花儿", "ㄏ穵ㄦ1"},
        {"银行", "阴2ㄏㄤ2"},
        {"3个", "ㄙㄢ1ㄍㄜ4"},
        {"「你」", "“ㄋㄧ3”"},
        {"甲乙丙", "ㄐ压2ㄧ2ㄅ应3"},
    };
    for (const Row& row : rows) EXPECT_EQ(g2p.phonemize(row.in), row.out) << row.in;

    // Empty or whitespace-only input throws instead of returning an empty string.
    for (const char* empty : {"", " \n\t "}) {
        try {
            g2p.phonemize(empty);
            ADD_FAILURE();
        } catch (const KokoroAneError& e) {
            EXPECT_EQ(std::string(e.what()), "KokoroAne input processing failed: (empty input)");
        }
    }
    testsupport::LogCapture log;
    try {
        // 嗯 reads ńg, which becomes ng2, which encode refuses. The syllable is dropped and logged,
        // and with nothing left the call throws.
        g2p.phonemize(" 嗯 ");
        FAIL();
    } catch (const KokoroAneError& e) {
        EXPECT_EQ(std::string(e.what()), "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input ' 嗯 '");
    }
    EXPECT_TRUE(log.contains("Mandarin G2P dropped untranslatable syllable 'ng2'"));
}

TEST_F(MandarinG2PTest, CustomLexiconKeepsTextOrder) {
    // The custom 丙 bing4 overrides the dictionary. 你好 is given as one bopomofo token.
    MandarinG2P g2p(g2pSampleDict(), MandarinCustomLexicon::parse("丙 bing4\n你好 @ㄋㄧ3ㄏㄠ3\n"));
    // With 丙 now tone 4, only 甲乙 form a third-tone pair: 甲 reads 2 and 乙 stays 3.
    EXPECT_EQ(g2p.phonemize("甲乙丙"), "ㄐ压2ㄧ3ㄅ应4");
    // Bopomofo tokens stand verbatim: no sandhi with the neighbours.
    EXPECT_EQ(g2p.phonemize("你好你"), "ㄋㄧ3ㄏㄠ3ㄋㄧ3");
    // setCustomLexicon replaces the lexicon, so the dictionary readings and their sandhi return.
    g2p.setCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(g2p.phonemize("甲乙丙"), "ㄐ压2ㄧ2ㄅ应3");
}

TEST_F(MandarinG2PTest, ClassifierOverridesAndFallsBack) {
    const MandarinG2P g2p(g2pSampleDict(), std::nullopt, makeClassifier());
    classifier.peakAt[2] = 1;  // 好 at token 2 reads ㄏㄠˋ
    // The classifier makes 好 tone 4, so 你 no longer precedes a third tone and keeps tone 3. Only
    // one model call is made, at token 2.
    EXPECT_EQ(g2p.phonemize("你好，世界"), "ㄋㄧ3ㄏㄠ4,ㄕ十4ㄐㄝ4");
    EXPECT_EQ(classifier.positions, (std::vector<std::int32_t>{2}));

    classifier.fail = true;
    testsupport::LogCapture log;
    // When the classifier throws, the call does not fail. It falls back to the dictionary pick,
    // with 你 at tone 2 before hǎo.
    EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_TRUE(log.contains("g2pW disambiguation failed (classifier broke) \u2014 falling back to dict pick"));
}

TEST_F(MandarinG2PTest, SegmentationWithTheHmmKeepsEveryCharacter) {
    // Segmentation uses the HMM loaded from the fixture tables, and a null classifier means
    // readings come from the dictionary alone.
    const MandarinG2P g2p(g2pSampleDict(), MandarinJiebaHmm(MandarinJiebaHmmTables::load(fs::path(VX_TTS_FIXTURES) / "jieba")),
                          nullptr);
    EXPECT_EQ(g2p.phonemize("你好龘你"), "ㄋㄧ2ㄏㄠ3龘ㄋㄧ3");
    std::string digits(30, '7');
    // However the 30-digit run is read, the 个 after it must still be phonemized as ㄍㄜ4.
    const std::string out = g2p.phonemize("共" + digits + "个");
    EXPECT_NE(out.find("ㄍㄜ4"), std::string::npos);
}

// True if any character falls in a Han range: U+3007 and U+20000 count, ASCII does not, and
// invalid bytes never do.
TEST(MandarinG2P, LooksLikeHanzi) {
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("abc"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi(""));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("abc\u3007"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\U00020000"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("\xFF\xFE"));
}
