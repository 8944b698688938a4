/*
 * Checks that TranscriptHistory::record saves delivered transcripts to the ObjectStore with their
 * raw text, word count and wall-clock time. It also checks that blocked and blank ones are skipped
 * and that store errors are logged and then rethrown. Further tests cover a disk that refuses
 * writes, where the store's save-failure state is set once and cleared by the next successful
 * save. They also cover a file with zeroed pages, which is moved aside with a ".corrupt" suffix
 * while a fresh store keeps recording. The last tests pin word counting and HistoryStats totals.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Clock.h"
#include "Voxelle/Text/TranscriptHistory.h"
#include "tests/Support/FileSizeLimit.h"
#include "tests/Support/TempHome.h"
#include "tests/Voxelle/Text/TextTestSupport.h"

namespace voxelle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Members are built in declaration order, so the temporary home and the log capture exist before
// the store opens its file, and store and clock exist before history takes them.
class TranscriptHistoryTest : public ::testing::Test {
protected:
    testsupport::TempHome home;
    testing::LogCapture log;
    platform::ManualClock clock;
    std::shared_ptr<ObjectStore> store = ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger());
    TranscriptHistory history{store, clock};
};

// transcriptRecords lists newest first, so index 2 is the first record, stamped two seconds before
// now. Its leading space is kept, and an empty raw string stays distinct from no raw text.
TEST_F(TranscriptHistoryTest, KeepsEveryDeliveredTranscriptUntrimmed) {
    history.record(" Hello there.", std::string("hello there"), InsertionResult::pasted);
    clock.advance(1s);
    history.record("Copied only", std::nullopt, InsertionResult::copiedToClipboard);
    clock.advance(1s);
    history.record("Written", std::string(""), InsertionResult::axInserted);

    auto records = store->transcriptRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].text, " Hello there.");
    EXPECT_EQ(records[2].rawText, std::optional<std::string>("hello there"));
    EXPECT_EQ(records[2].wordCount, 2);
    EXPECT_EQ(records[2].createdAt, clock.wallNow() - 2s);
    EXPECT_EQ(records[1].text, "Copied only");
    EXPECT_EQ(records[1].rawText, std::nullopt);
    EXPECT_EQ(records[0].rawText, std::optional<std::string>(""));
}

// A blocked result is dropped whatever its text, and text made only of whitespace or line
// separators counts as blank.
TEST_F(TranscriptHistoryTest, BlockedAndBlankTranscriptsAreNotKept) {
    history.record("my password", std::string("my password"), InsertionResult::blockedSecureField);
    history.record(" \n\t\u2028 ", std::nullopt, InsertionResult::pasted);
    history.record("", std::nullopt, InsertionResult::copiedToClipboard);
    EXPECT_EQ(store->transcriptCount(), 0u);
}

TEST_F(TranscriptHistoryTest, AFailedSaveIsLoggedAndThrown) {
    // Dropping the table makes the next insert fail inside the store.
    store->store().execute("DROP TABLE \"TranscriptRecord\"");
    EXPECT_THROW(history.record("lost", std::nullopt, InsertionResult::pasted), platform::StoreError);
    const auto messages = log.messages("TranscriptHistory");
    ASSERT_EQ(messages.size(), 1u);
    // rfind from position 0 can only match at the start, so this checks the message begins with
    // the prefix.
    EXPECT_EQ(messages[0].rfind("failed to save transcript record: StoreError code ", 0), 0u) << messages[0];
    EXPECT_EQ(log.entries().back().level, platform::LogLevel::error);
}

// On a disk that takes no more, every transcript that is not kept is an error to the
// caller, the store says once that it is not saving, and what was kept stays; the next
// save once there is room clears it.
TEST_F(TranscriptHistoryTest, OnAFullDiskEveryLostTranscriptIsAnError) {
    // All twenty records inside the limit throw. The signal fires once when the failure starts and
    // once more when the save after the limit clears it. Reopening the file confirms that both
    // kept records reached the disk.
    history.record("kept before", std::nullopt, InsertionResult::pasted);
    int changes = 0;
    auto sub = store->saveFailureChanged().connect([&] { ++changes; });
    int refused = 0;
    {
        // The limit holds only inside this block and is lifted when full is destroyed.
        testsupport::FileSizeLimit full;
        for (int i = 0; i < 20; ++i) {
            try {
                history.record("dictation " + std::to_string(i), std::nullopt, InsertionResult::pasted);
            } catch (const platform::StoreError&) {
                ++refused;
            }
        }
    }
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(store->saveFailure());
    EXPECT_EQ(store->transcriptCount(), 1u);
    history.record("kept after", std::nullopt, InsertionResult::pasted);
    EXPECT_EQ(store->saveFailure(), std::nullopt);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(ObjectStore::open(CleanupStore::storeFile(), CleanupStore::logger())->transcriptCount(), 2u);
}

TEST(TranscriptHistoryDamage, AHistoryFileWithDamagedPagesIsKeptAsideAndRecordingGoesOn) {
    testsupport::TempHome home;
    testing::LogCapture log;
    platform::ManualClock clock;
    const auto file = CleanupStore::storeFile();
    {
        auto store = ObjectStore::open(file, CleanupStore::logger());
        TranscriptHistory history{store, clock};
        // Three hundred records of 300 letters each make the file large enough to pass the size
        // check below.
        for (int i = 0; i < 300; ++i) history.record(std::string(300, 'a' + i % 26), std::nullopt, InsertionResult::pasted);
    }
    std::string bytes = testsupport::readFile(file);
    // Combines bytes 16 and 17 as a big-endian number; bytes 0x10 and 0x00 would give 4096, and
    // the next lines would then zero 16384 bytes from offset 16384.
    const std::size_t page = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    ASSERT_GT(bytes.size(), 12 * page);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(4 * page), 4 * page, '\0');
    testsupport::writeFile(file, bytes);

    {
        auto store = ObjectStore::open(file, CleanupStore::logger());
        // The damaged file does not send the store to memory: it reopens on disk and holds only
        // what is recorded afterwards.
        EXPECT_FALSE(store->isInMemory());
        TranscriptHistory history{store, clock};
        history.record("after the damage", std::nullopt, InsertionResult::pasted);
        const auto records = store->transcriptRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text, "after the damage");
    }
    // The file moved aside must equal, byte for byte, the damaged bytes written above.
    EXPECT_EQ(testsupport::readFile(fs::path(file) += ".corrupt"), bytes) << "the damaged history is kept as it was";
    // The store logs exactly one fault for the unusable file.
    std::size_t faults = 0;
    for (const auto& e : log.entries())
        if (e.category == "CleanupStore" && e.level == platform::LogLevel::fault &&
            e.message.find(" cannot be used (") != std::string::npos)
            ++faults;
    EXPECT_EQ(faults, 1u);
    EXPECT_EQ(ObjectStore::open(file, CleanupStore::logger())->transcriptCount(), 1u);
}

// The cases show the rules. Whitespace, commas and Unicode line, paragraph and no-break spaces
// separate words, while a hyphen or a period inside a word does not. Empty or blank text counts
// zero, and the constructor fills wordCount the same way.
TEST(TranscriptRecord, CountsWordsBetweenSeparators) {
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"one,  two  three", 3}, {"a\tb\nc", 3},          {"well-known", 1}, {"e.g. this", 2},
        {" leading space", 2},   {"a\r\nb", 2},           {"", 0},           {" \n ", 0},
        {"x\u2028y\u2029z", 3},  {"non\u00A0breaking", 2}, {"caf\u00E9 ol\u00E9", 2},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(TranscriptRecord::countWords(text), words) << text;
    EXPECT_EQ(TranscriptRecord("one two", std::nullopt, {}).wordCount, 2);
}

// Totals add each record's stored wordCount rather than recounting, e.g. 3 + 4 = 7 for the two
// records.
TEST(HistoryStats, TotalsTheGivenRecords) {
    EXPECT_EQ(HistoryStats::from({}), (HistoryStats{0, 0}));
    TranscriptRecord a("one two three", std::nullopt, {});
    TranscriptRecord b("one two three four", std::nullopt, {});
    EXPECT_EQ(HistoryStats::from({a, b}), (HistoryStats{2, 7}));
    // The stored count stands even if the text changed later.
    a.text = "one";
    EXPECT_EQ(HistoryStats::from({a}), (HistoryStats{1, 3}));
}

}  // namespace
}  // namespace voxelle
