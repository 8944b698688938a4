// The toolkit's vocabulary readers (the transducers' and the CTC models' vocabularies, the
// CTC tokenizer, custom vocabularies in both formats, word language models) on files that
// are no regular files, far larger than any vocabulary, or small but costly to parse.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Sonorin/ASR/Offline/VocabularyFile.h"
#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"
#include "Sonorin/ASR/Vocabulary/CtcModels.h"
#include "Sonorin/ASR/Vocabulary/CtcTokenizer.h"
#include "Sonorin/ASR/Vocabulary/CustomVocabulary.h"
#include "Sonorin/Shared/FileBounds.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;

struct Reader {
    std::string name;
    fs::path file;
    std::function<void()> read;
    std::string holder;  // the bound's words: "16777216 a vocabulary"
};

// What the read said: its error, with what the log said meanwhile.
std::string outcome(const Reader& reader) {
    testsupport::LogCapture log;
    std::string said = testsupport::errorOf(reader.read);
    for (const auto& message : log.messages()) said += " | " + message;
    return said;
}

// Every reader returns at once from what it cannot read, names the file and says what is
// there; reading a vocabulary-sized text into a tree of far more than its size is stopped
// by the parse's bounds.
TEST(VocabularyReadersTest, HostileFilesAreRefusedByNameWithoutWaitingOrGrowing) {
    testsupport::TempHome home;
    const fs::path folder = home.path() / "vocabularies";
    const std::vector<Reader> readers = {
        {"transducer vocabulary", folder / "parakeet_vocab.json",
         [&] { (void)vocabularyfile::parse(vocabularyfile::readBytes(folder / "parakeet_vocab.json"), folder / "parakeet_vocab.json"); },
         "16777216 a vocabulary"},
        {"CTC vocabulary", folder / "vocab.json", [&] { (void)CtcModels::loadVocabulary(folder); }, "16777216 a vocabulary"},
        {"CTC tokenizer", folder / "tokenizer.json", [&] { (void)BpeTokenizer::load(folder); },
         "16777216 a tokenizer file"},
        {"custom vocabulary", folder / "terms.json", [&] { (void)CustomVocabularyContext::load(folder / "terms.json"); },
         "16777216 a custom vocabulary"},
        {"custom vocabulary text", folder / "terms.txt",
         [&] { (void)CustomVocabularyContext::loadFromSimpleFormat(folder / "terms.txt"); }, "16777216 a custom vocabulary"},
        {"language model", folder / "words.arpa", [&] { (void)ARPALanguageModel::load(folder / "words.arpa"); },
         "268435456 a language model"},
    };
    for (const auto& standIn : testsupport::hostileStandIns()) {
        for (const auto& reader : readers) {
            SCOPED_TRACE(reader.name + " as " + standIn.name);
            standIn.place(reader.file);
            testsupport::AllocationWatch watch;
            const std::string said = outcome(reader);
            EXPECT_LT(watch.largest(), std::size_t{1} << 20);
            const bool sparse = standIn.name.rfind("sparse", 0) == 0;
            EXPECT_NE(said.find(reader.file.string() + ": " + standIn.reason + (sparse ? reader.holder + " may hold" : "")),
                      std::string::npos)
                << said;
            fs::remove_all(reader.file);
        }
    }

    // Texts that nest deeper, or hold more values or pieces, than any vocabulary: refused
    // with the file's name and the bound it passes.
    std::string lines;
    for (std::size_t i = 0; i <= filebounds::customVocabularyEntries; ++i) lines += "t\n";
    const struct {
        std::string reader;
        std::string text;
        std::string said;  // after the file's path and ": ", or with "{}" where it stands
    } texts[] = {
        {"transducer vocabulary", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 16 levels"},
        {"transducer vocabulary", testsupport::manyItems((1 << 18) + 1, "\"\""), "JSON text holds more than 262144 values"},
        {"CTC vocabulary", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 16 levels"},
        {"CTC vocabulary", testsupport::manyItems((1 << 18) + 1, "0"), "JSON text holds more than 262144 values"},
        {"CTC tokenizer", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 64 levels"},
        {"custom vocabulary", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 16 levels"},
        {"custom vocabulary", "{\"terms\": " + testsupport::manyItems((1 << 17) + 1, "{\"text\": \"a\"}") + "}",
         "JSON text holds more than 262144 values"},
        {"custom vocabulary text", lines, "The vocabulary file holds more than 131072 terms and aliases: {}"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.reader + ": " + t.text.substr(0, 8));
        const Reader& reader = *std::find_if(readers.begin(), readers.end(), [&](const Reader& r) { return r.name == t.reader; });
        testsupport::writeFile(reader.file, t.text);
        testsupport::AllocationWatch watch;
        const std::size_t at = t.said.find("{}");
        EXPECT_EQ(outcome(reader), at == std::string::npos ? reader.file.string() + ": " + t.said
                                                            : t.said.substr(0, at) + reader.file.string() + t.said.substr(at + 2));
        // The text, and the items of one list of the most values a vocabulary may hold.
        EXPECT_LT(watch.largest(), 2 * t.text.size() + (std::size_t{16} << 20));
        fs::remove_all(reader.file);
    }
}

// A custom vocabulary is read without a tree of its values: what it costs is its text and
// its terms (some 170 bytes each however short they are written; an alias, 32 bytes), with
// no list moving while it grows, however it is written. At the bounds on its pieces the
// terms of the shortest spelling take some 22 MB; a file past them is refused having held
// little more than its text. Before, a 15 MiB file of short terms took 236 MB.
TEST(VocabularyReadersTest, CustomVocabulariesCostTheirTextAndTheirTerms) {
    testsupport::TempHome home;
    const fs::path json = home.path() / "terms.json";
    const fs::path text = home.path() / "terms.txt";
    const auto repeated = [](std::size_t count, std::string_view item, std::string_view separator) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out.append(i ? separator : "").append(item);
        return out;
    };
    const std::string longTerm = std::string(256 << 10, 'a') + "\t" + std::string(256 << 10, 'b');
    const struct {
        std::string name;
        fs::path file;
        std::string content;
        std::size_t terms;        // read, or 0 for a refusal
        std::size_t mostPerByte;  // of the file's size, beside 64 KiB
    } cases[] = {
        {"one-letter terms", json, "{\"terms\": [" + repeated(1 << 14, "{\"text\": \"a\"}", ",") + "]}", 1 << 14, 13},
        {"one-letter aliases", json, "{\"terms\": [{\"text\": \"a\", \"aliases\": [" + repeated(1 << 16, "\"b\"", ",") + "]}]}", 1, 9},
        {"token ids", json, "{\"terms\": [{\"text\": \"a\", \"tokenIds\": [" + repeated(1 << 16, "7", ",") + "]}]}", 1, 3},
        // The logger's copies of the warning that quotes the term take the most.
        {"a long term", json, "{\"terms\": [{\"text\": \"" + std::string(256 << 10, 'a') + "\\t" + std::string(256 << 10, 'b') + "\"}]}", 1, 9},
        {"more values than any vocabulary", json, "{\"terms\": [" + repeated(1 << 18, "0", ",") + "]}", 0, 1},
        {"a long line", text, longTerm + "\n", 1, 3},
        {"terms of a line each", text, repeated(1 << 13, "term\n", ""), 1 << 13, 35},
        {"more terms than any vocabulary", text, repeated(filebounds::customVocabularyEntries + 1, "t", "\n"), 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(c.file, c.content);
        std::size_t terms = 0;
        testsupport::AllocationWatch watch(testsupport::AllocationWatch::withPeak);
        const std::string said = testsupport::errorOf([&] {
            terms = (c.file == json ? CustomVocabularyContext::load(c.file) : CustomVocabularyContext::loadFromSimpleFormat(c.file)).terms.size();
        });
        EXPECT_EQ(said == "no error" ? terms : 0, c.terms) << said;
        EXPECT_LE(watch.peakGrowth(), c.mostPerByte * c.content.size() + (std::size_t{64} << 10));
    }
}

}  // namespace
