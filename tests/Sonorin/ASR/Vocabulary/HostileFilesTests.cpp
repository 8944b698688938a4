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
         [&] { (void)vocabularyfile::parse(vocabularyfile::readBytes(folder / "parakeet_vocab.json")); },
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

    // Texts that nest deeper, or hold more values, than any vocabulary.
    const struct {
        std::string reader;
        std::string text;
        std::string said;
    } texts[] = {
        {"transducer vocabulary", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 16 levels"},
        {"transducer vocabulary", testsupport::manyItems((1 << 18) + 1, "\"\""), "JSON text holds more than 262144 values"},
        {"CTC vocabulary", testsupport::nestedBrackets(1 << 20), ": JSON values nest deeper than 16 levels"},
        {"CTC tokenizer", testsupport::nestedBrackets(1 << 20), ": JSON values nest deeper than 64 levels"},
        {"custom vocabulary", testsupport::nestedBrackets(1 << 20), ": JSON values nest deeper than 16 levels"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.reader + ": " + t.text.substr(0, 8));
        const Reader& reader = *std::find_if(readers.begin(), readers.end(), [&](const Reader& r) { return r.name == t.reader; });
        testsupport::writeFile(reader.file, t.text);
        testsupport::AllocationWatch watch;
        const std::string said = outcome(reader);
        EXPECT_NE(said.find(t.said), std::string::npos) << said;
        if (t.said.front() == ':') {
            EXPECT_EQ(said.rfind(reader.file.string() + t.said, 0), 0u) << said;
        }
        // The text, and the items of one list of the most values a vocabulary may hold.
        EXPECT_LT(watch.largest(), 2 * t.text.size() + (std::size_t{16} << 20));
        fs::remove_all(reader.file);
    }
}

}  // namespace
