// The SPM library reference from a program linked as the tokenizer's benchmark is:
// the program starts (with the SPM library in its own process it would abort before
// main, at the protobuf runtime's version check), and the reference gives the
// tokenizer's ids for the same model.
#include <fstream>
#include <sstream>

#include "Sonorin/TTS/Frontend/SpmTokenizer.h"
#include "tests/Support/Failure.h"
#include "tests/Support/SpmReference/SpmReference.h"

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SpmReference, EncodesALineAsTheTokenizerDoes) {
    const sonorin::SentencePieceTokenizer tokenizer(fileBytes(VX_SPM_MODEL));
    const std::vector<std::string> lines = {"the quick brown fox", "", "speech synthesis turns written text into sound"};
    const auto ids = testsupport::spmReferenceIds(VX_SPM_MODEL, lines);
    ASSERT_EQ(ids.size(), lines.size());
    EXPECT_FALSE(ids[0].empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(tokenizer.encode(lines[i]), ids[i]);
    }
    EXPECT_GE(testsupport::spmReferenceSeconds(VX_SPM_MODEL, lines), 0.0);
}

TEST(SpmReference, AModelItCannotLoadIsAnError) {
    const std::string message = failure([] { testsupport::spmReferenceIds("/nonexistent/model", {"the fox"}); });
    EXPECT_NE(message.find("spm_reference exited with status 1"), std::string::npos) << message;
    EXPECT_NE(message.find("/nonexistent/model"), std::string::npos) << message;
}
