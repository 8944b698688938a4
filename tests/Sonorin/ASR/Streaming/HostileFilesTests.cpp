// The streaming models' readers (the pieces of "vocab.json", the geometry of
// "metadata.json") on files that are no regular files, far larger than any such file, or
// small but costly to parse.
#include <gtest/gtest.h>

#include <string>

#include "Sonorin/ASR/Streaming/NemotronConfig.h"
#include "Sonorin/ASR/Streaming/Tokenizer.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;

TEST(StreamingModelFilesTest, HostileFilesAreRefusedByNameWithoutWaitingOrGrowing) {
    testsupport::TempHome home;
    const fs::path vocab = home.path() / "model" / "vocab.json";
    const fs::path metadata = home.path() / "model" / "metadata.json";
    const auto readVocab = [&] { (void)Tokenizer(vocab); };
    const auto readMetadata = [&] { (void)NemotronStreamingConfig::fromFile(metadata); };
    for (const auto& standIn : testsupport::hostileStandIns()) {
        SCOPED_TRACE(standIn.name);
        const std::string& reason = standIn.reason;
        standIn.place(vocab);
        standIn.place(metadata);
        testsupport::AllocationWatch watch;
        const bool sparse = standIn.name.rfind("sparse", 0) == 0;
        EXPECT_EQ(testsupport::errorOf(readVocab), "Cannot read vocabulary file: " + vocab.string() + " (" + reason +
                                          (sparse ? "16777216 a vocabulary may hold" : "") + ")");
        // The file system's read error, naming the file and what is wrong with it.
        EXPECT_EQ(testsupport::errorOf(readMetadata),
                  metadata.string() + ": " + reason + (sparse ? "4194304 a model description may hold" : ""));
        EXPECT_LT(watch.largest(), std::size_t{1} << 20);
    }

    const struct {
        std::string name;
        std::string text;
        std::string vocabulary;  // what the vocabulary's reader says
        std::string description;
    } texts[] = {
        {"nested brackets", testsupport::nestedBrackets(1 << 20), "JSON values nest deeper than 16 levels",
         "JSON values nest deeper than 64 levels"},
        {"many small items", testsupport::manyItems((1 << 18) + 1, "0"), "JSON text holds more than 262144 values",
         "JSON text holds more than 262144 values"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        testsupport::writeFile(vocab, t.text);
        testsupport::writeFile(metadata, t.text);
        testsupport::AllocationWatch watch;
        EXPECT_EQ(testsupport::errorOf(readVocab), "Vocabulary file is not valid JSON: " + vocab.string() + " (" + t.vocabulary + ")");
        EXPECT_EQ(testsupport::errorOf(readMetadata), metadata.string() + ": " + t.description);
        EXPECT_LT(watch.largest(), 2 * t.text.size() + (std::size_t{8} << 20));
    }
}

}  // namespace
