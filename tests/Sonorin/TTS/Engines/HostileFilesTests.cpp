// The speech synthesisers' readers of their own data (front-end resources, the lexicon
// cache, vocabularies, voice packs and styles, the PocketTTS tables and voices) on files
// that are no regular files, far larger than any such file, or small but costly to parse.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Sonorin/TTS/Engines/KokoroVocab.h"
#include "Sonorin/TTS/Engines/KokoroVoicePack.h"
#include "Sonorin/TTS/Engines/Supertonic3Types.h"
#include "Sonorin/TTS/Frontend/LexiconAssetCache.h"
#include "Sonorin/TTS/Frontend/TextUnits.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "tests/Support/AllocationWatch.h"
#include "tests/Support/HostileFiles.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;

// Each entry pairs a display name with the exact path its read opens, so the test can put a
// hostile file at that path and check that the error names it.
struct Reader {
    std::string name;
    fs::path file;
    std::function<void()> read;
};

TEST(SpeechDataReadersTest, HostileFilesAreRefusedByNameWithoutWaitingOrGrowing) {
    testsupport::TempHome home;
    const fs::path folder = home.path() / "voices";
    // The cache object lives outside the lambdas, so every read of the lexicon goes through the
    // same ensureLoaded.
    LexiconAssetCache lexicon;
    const std::vector<Reader> readers = {
        {"front-end resource", folder / "pinyin_phrases.txt", [&] { (void)ttstext::readFile(folder / "pinyin_phrases.txt"); }},
        {"lexicon cache", folder / "us_lexicon_cache.json", [&] { lexicon.ensureLoaded(folder, {"a"}); }},
        {"Kokoro vocabulary", folder / "vocab.json", [&] { (void)KokoroAneVocab::load(folder / "vocab.json"); }},
        {"Kokoro voice pack", folder / "af_heart.bin", [&] { (void)KokoroAneVoicePack::load(folder / "af_heart.bin"); }},
        {"Supertonic voice style", folder / "M1.json", [&] { (void)Supertonic3VoiceStyle::load(folder / "M1.json"); }},
        {"PocketTTS voice", folder / "constants_bin" / "alba.safetensors",
         [&] { (void)PocketTtsConstantsLoader::loadVoice("alba", folder); }},
    };
    // Every hostile file kind is tried against each of the six readers.
    for (const auto& standIn : testsupport::hostileStandIns()) {
        for (const auto& reader : readers) {
            SCOPED_TRACE(reader.name + " as " + standIn.name);
            standIn.place(reader.file);
            // The watch starts after the file is placed, so only allocations made by the read
            // count. The largest must stay under 1 << 20 = 1,048,576 bytes.
            testsupport::AllocationWatch watch;
            const std::string said = testsupport::errorOf(reader.read);
            // The error must give both the reason for refusing and the name of the file.
            EXPECT_NE(said.find(standIn.reason), std::string::npos) << said;
            EXPECT_NE(said.find(reader.file.filename().string()), std::string::npos) << said;
            EXPECT_LT(watch.largest(), std::size_t{1} << 20);
            // remove_all deletes the placed item whether it is a file or a folder, so the next
            // kind starts from an empty path.
            fs::remove_all(reader.file);
        }
    }
    // A lexicon whose parse would cost far more than its bytes.
    for (const std::string& text : {testsupport::nestedBrackets(1 << 20), std::string("{\"lower\":") + testsupport::nestedBrackets(1 << 20)}) {
        // About a million nested brackets, both as the whole document and as the value under
        // "lower"; both must stop at 32 levels.
        testsupport::writeFile(folder / "us_lexicon_cache.json", text);
        testsupport::AllocationWatch watch;
        EXPECT_EQ(testsupport::errorOf(readers[1].read), "Processing failed: Failed to load lexicon cache: The data couldn’t be read: " +
                                                             readers[1].file.string() + ": JSON values nest deeper than 32 levels.");
        // For text of n bytes, the largest single allocation must stay under 2n + 1 MiB.
        EXPECT_LT(watch.largest(), 2 * text.size() + (std::size_t{1} << 20));
    }
}

}  // namespace
