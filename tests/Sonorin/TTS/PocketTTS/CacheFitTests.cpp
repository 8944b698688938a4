// Chunks against the key/value cache: every chunk is spoken from the voice, so the
// voice's rows, the chunk's text rows and its frames share the cache's 512 rows.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>

#include "Sonorin/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonorin/TTS/PocketTTS/PocketTtsSession.h"
#include "tests/Sonorin/TTS/PocketTTS/PocketTtsFixtures.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/LogCapture.h"
#include "tests/Support/TempHome.h"

using namespace sonorin;
using namespace pockettest;
namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using sonorintest::expectThrow;

namespace {

constexpr int kCapacity = PocketTtsConstants::kvCacheMaxLen;

// Words the fixture's tokenizer knows, in an order that reads as text.
const char* const kWords[] = {
    "the",      "quick",  "brown",   "fox",       "jumps",   "over",    "lazy",    "dog",       "while",
    "speech",   "synthesis", "turns", "written",  "text",    "into",    "sound",   "and",       "a",
    "tokenizer", "splits", "words",   "into",      "pieces",  "that",    "the",     "model",     "has",
    "learned",  "from",   "its",     "training",  "corpus",  "every",   "piece",   "has",       "a",
    "score",    "voices", "read",    "sentences", "aloud",   "while",   "listeners", "hear",    "numbers",
    "dates",    "and",    "names",   "spoken",    "clearly", "morning", "evening", "weather",   "report",
    "station",  "river",  "mountain", "garden",   "window",  "kitchen", "reading", "playing",   "quietly"};

std::string sentence(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += (i ? " " : "") + std::string(kWords[i % std::size(kWords)]);
    return out + ".";
}

// The words of a text as spoken: without the full stops that end a sentence or a piece.
std::vector<std::string> bareWords(std::string_view text) {
    std::vector<std::string> out;
    for (auto word : pockettts::spaceSeparatedWords(text)) {
        std::string w(word);
        if (!w.empty() && w.back() == '.') w.pop_back();
        out.push_back(w);
    }
    return out;
}

int rowsOf(const std::string& normalized) {
    return normalized.empty() ? 0 : static_cast<int>(tokenizer().encode(normalized).size());
}

// A speaker whose speech takes `pace` frames a text row: its end of speech comes at step
// ceil(pace × rows) of a piece. The flow steps a piece takes then, the after-speech
// frames and the discarded last step included, or its frame budget when that comes first.
struct Speaker {
    double pace;
    int voiceRows;
    void install() const {
        const Speaker self = *this;
        script().eosLogit = [self](int step) {
            const int rows = script().stepPosition - step - self.voiceRows;
            return step >= self.endOfSpeech(rows) ? 0.0f : -10.0f;
        };
    }
    int endOfSpeech(int rows) const { return static_cast<int>(std::ceil(pace * rows)); }
    int frames(int rows, int framesAfterEos, int budget) const {
        return std::min(endOfSpeech(rows) + framesAfterEos + PocketTtsConstants::extraFramesAfterDetection, budget);
    }
    bool fits(int rows, int framesAfterEos, int budget) const {
        return voiceRows + rows + frames(rows, framesAfterEos, budget) <= kCapacity;
    }
};

enum class Path { session, stateSession, stream };

const char* pathName(Path path) {
    switch (path) {
        case Path::session: return "session";
        case Path::stateSession: return "state session";
        case Path::stream: return "stream";
    }
    return "";
}

// One piece as the log shows it, and whether it was spoken (an attempt that filled the
// cache is followed by its cut line and never heard).
struct LoggedPiece {
    int chunk;
    std::string normalized;
    bool spoken = true;
};

std::vector<LoggedPiece> loggedPieces(const std::vector<std::string>& messages, Path path) {
    std::vector<LoggedPiece> out;
    for (const auto& m : messages) {
        if (m.find("the key/value cache filled before the end of speech; its ") != std::string::npos) {
            if (!out.empty()) out.back().spoken = false;
            continue;
        }
        const std::string prefix = path == Path::stream ? "Stream chunk " : "Session chunk ";
        const std::size_t open = m.find(": '");
        if (m.rfind(prefix, 0) != 0 || open == std::string::npos || m.back() != '\'') continue;
        const int chunk = std::stoi(m.substr(prefix.size())) - (path == Path::stream ? 1 : 0);
        out.push_back({chunk, m.substr(open + 3, m.size() - open - 4)});
    }
    return out;
}

class CacheFitTest : public ::testing::Test {
protected:
    CacheFitTest() {
        registerModels();
        script().reset();
        DownloadUtils::setEnforceOffline(true);
        writePack(root());
        testsupport::writeFile(root() / "constants_bin/long.safetensors", safetensors(voiceTensors(6, 4, 440)));
        for (int offset : {495, 511})
            testsupport::writeFile(root() / ("constants_bin/full" + std::to_string(offset) + ".safetensors"),
                                   safetensors(voiceTensors(6, 4, offset)));
        store.loadIfNeeded();
        stateModel = platform::ml::Model::load(
            testsupport::writeSubstituteModel(home.path() / "state.mlmodelc", "pocket_state"));
    }
    ~CacheFitTest() override { DownloadUtils::setEnforceOffline(false); }
    fs::path root() const { return home.path() / "tts/Models/pocket-tts/v2.1/english"; }

    // A cloned voice of 10 s: 125 prompt rows after the row before the voice.
    static PocketTtsVoiceData clonedVoice() {
        PocketTtsVoiceData voice;
        voice.promptLength = 125;
        voice.audioPrompt.assign(125 * 1024, 0.125f);
        return voice;
    }

    std::shared_ptr<PocketTtsSession> stateSession(const PocketTtsVoiceData& voice) {
        PocketTtsSession::StateForm form;
        form.constants = store.constants();
        form.stateModels = {stateModel, stateModel};
        form.voiceData = voice;
        form.mimi = store.mimiDecoder();
        form.mimiKeys = store.mimiDecoderKeys();
        form.bosEmb = S::createBosEmbedding(form.constants->bosEmbedding);
        auto mimi = S::loadMimiInitialState(root(), form.mimiKeys);
        auto s = std::make_shared<PocketTtsSession>(std::move(form), std::move(mimi), 0.7f, 5,
                                                    PocketTtsLanguage::english, PocketTtsConstants::maxTokensPerChunk);
        s->start();
        return s;
    }

    // The frames of `text` spoken along `path`, and the stream's error ("" when none).
    std::pair<std::vector<PocketTtsAudioFrame>, std::string> speak(Path path, const PocketTtsVoiceData& voice,
                                                                   const std::string& text) {
        std::vector<PocketTtsAudioFrame> frames;
        try {
            PocketTtsFrameStream* stream = nullptr;
            std::shared_ptr<PocketTtsSession> session;
            std::optional<PocketTtsFrameStream> own;
            if (path == Path::stream) {
                own = S::withModelStore(store, [&](const S::Context& ctx) {
                    return S::synthesizeStreaming(ctx, text, voice, 0.7f, 5, PocketTtsConstants::maxTokensPerChunk,
                                                  PocketTtsLanguage::english);
                });
                stream = &*own;
            } else {
                session = path == Path::session ? S::withModelStore(store,
                                                                    [&](const S::Context& ctx) {
                                                                        return S::makeSession(
                                                                            ctx, voice, 0.7f, 5,
                                                                            PocketTtsLanguage::english);
                                                                    })
                                                : stateSession(voice);
                session->enqueue(text);
                session->finish();
                stream = &session->frames();
            }
            while (auto f = stream->next()) frames.push_back(std::move(*f));
        } catch (const std::exception& e) {
            return {frames, e.what()};
        }
        return {frames, ""};
    }

    testsupport::TempHome home;
    PocketTtsModelStore store{PocketTtsLanguage::english, home.path() / "tts", PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu};
    std::shared_ptr<const platform::ml::Model> stateModel;
};

}  // namespace

// Sentences of 10 to 60 words after voices of 4, 126 (a cloned voice of 10 s) and 440 rows
// (and 495, which leaves too few rows even for the text), spoken at 3 frames a text row
// (about what real speech takes) through a stream, and some of them through a session and
// a state session. A chunk whose speech fits the cache after the voice is spoken
// whole, as one piece; one that does not is spoken in pieces cut at words, each inside the
// cache, every word once and in order, with no full stop added where it was cut; the
// attempts that filled the cache are never heard.
TEST_F(CacheFitTest, AChunkIsSpokenWholeWhereverItFitsAndEveryWordOnceWhereItDoesNot) {
    const struct {
        int rows;
        PocketTtsVoiceData data;
        std::vector<int> words;            // on every path
        std::vector<int> streamOnlyWords;  // on the stream alone (each case costs)
    } voices[] = {{4, store.voiceData("alba"), {30, 60}, {10, 20, 40, 50}},
                  {126, clonedVoice(), {30, 60}, {10, 20, 40, 50}},
                  {440, store.voiceData("long"), {30, 60}, {10, 20, 40, 50}},
                  {495, store.voiceData("full495"), {}, {12}}};  // too few rows even for the text
    int wholeChunks = 0, cutChunks = 0;
    for (const auto& voice : voices) {
        const Speaker speaker{3.0, voice.rows};
        std::vector<std::pair<int, Path>> cases;
        for (int words : voice.words)
            for (Path path : {Path::session, Path::stateSession, Path::stream}) cases.emplace_back(words, path);
        for (int words : voice.streamOnlyWords) cases.emplace_back(words, Path::stream);
        for (const auto& [words, path] : cases) {
            const std::string text = sentence(words);
            const auto chunks = S::chunkTextWithMetadata(text, tokenizer(), PocketTtsConstants::maxTokensPerChunk,
                                                         PocketTtsLanguage::english);
            const std::string label = std::string(pathName(path)) + ", voice of " + std::to_string(voice.rows) +
                                      " rows, " + std::to_string(words) + " words";
            script().reset();
            speaker.install();
            testsupport::LogCapture log;
            const auto [frames, error] = speak(path, voice.data, text);
            ASSERT_EQ(error, "") << label;
            EXPECT_TRUE(log.messagesAt(platform::LogLevel::error).empty()) << label;
            EXPECT_FALSE(log.contains("key/value cache full")) << label;

            // Frames by chunk, numbered on from 0 across the pieces of a chunk.
            std::map<int, int> framesOf;
            for (const auto& f : frames) {
                EXPECT_EQ(f.chunkCount, static_cast<int>(chunks.size())) << label;
                EXPECT_EQ(f.frameIndex, framesOf[f.chunkIndex]++) << label;
            }
            const auto pieces = loggedPieces(
                log.messages(path == Path::stream ? "PocketTtsSynthesizer" : "PocketTtsSession"), path);
            std::vector<std::string> spokenWords;
            for (std::size_t c = 0; c < chunks.size(); ++c) {
                const auto& chunk = chunks[c];
                const std::string chunkLabel = label + ", chunk " + std::to_string(c);
                std::vector<LoggedPiece> attempts, spoken;
                for (const auto& p : pieces)
                    if (p.chunk == static_cast<int>(c)) (p.spoken ? spoken : attempts).push_back(p);
                ASSERT_FALSE(spoken.empty()) << chunkLabel;
                const auto [whole, framesAfterEos] =
                    S::normalizeText(chunk.text, chunk.isMidSentence, PocketTtsLanguage::english);
                if (speaker.fits(rowsOf(whole), framesAfterEos, S::estimateMaxFrames(chunk.text))) {
                    ++wholeChunks;
                    EXPECT_TRUE(attempts.empty()) << chunkLabel;
                    ASSERT_EQ(spoken.size(), 1u) << chunkLabel;
                    EXPECT_EQ(spoken[0].normalized, whole) << chunkLabel;
                    EXPECT_EQ(framesOf[static_cast<int>(c)],
                              speaker.frames(rowsOf(whole), framesAfterEos, S::estimateMaxFrames(chunk.text)))
                        << chunkLabel;
                    for (const auto& w : bareWords(chunk.text)) spokenWords.push_back(w);
                    continue;
                }
                ++cutChunks;
                ASSERT_GE(spoken.size(), 2u) << chunkLabel;
                int expectedFrames = 0;
                std::vector<std::string> chunkWords;
                for (std::size_t i = 0; i < spoken.size(); ++i) {
                    const std::string& piece = spoken[i].normalized;
                    const int rows = rowsOf(piece);
                    const int budget = S::estimateMaxFrames(piece);
                    EXPECT_TRUE(speaker.fits(rows, 1, budget)) << chunkLabel << ": " << piece;
                    expectedFrames += speaker.frames(rows, 1, budget);
                    if (i + 1 < spoken.size()) {
                        EXPECT_NE(piece.back(), '.') << chunkLabel << ": a full stop added at a cut: " << piece;
                        EXPECT_NE(piece.front(), ' ') << chunkLabel << ": a cut piece padded: " << piece;
                    }
                    for (const auto& w : bareWords(piece)) chunkWords.push_back(w);
                }
                EXPECT_EQ(framesOf[static_cast<int>(c)], expectedFrames) << chunkLabel;
                if (!chunk.isMidSentence)
                    chunkWords.front()[0] = static_cast<char>(std::tolower(chunkWords.front()[0]));
                EXPECT_EQ(chunkWords, bareWords(chunk.text)) << chunkLabel;
                for (const auto& w : chunkWords) spokenWords.push_back(w);
            }
            EXPECT_EQ(framesOf.size(), chunks.size()) << label;
            EXPECT_EQ(spokenWords, bareWords(text)) << label;
            for (int p : script().flowPositions) EXPECT_LT(p, kCapacity) << label;
        }
    }
    // Both kinds occur: the table is not all of one.
    EXPECT_GT(wholeChunks, 0);
    EXPECT_GT(cutChunks, 0);
}

// Where nothing is left to cut, a single word or an empty text is spoken until the cache
// is full; a word whose own rows leave no room after the voice is an error, and nothing
// of its text is spoken.
TEST_F(CacheFitTest, WhatCannotBeCutIsSpokenUntilTheCacheIsFullOrRefused) {
    const auto full = store.voiceData("full495");
    for (Path path : {Path::session, Path::stateSession, Path::stream}) {
        script().reset();  // no end of speech
        testsupport::LogCapture log;
        // "        The." takes 10 rows from row 495, leaving 7 flow steps.
        const auto [frames, error] = speak(path, full, "the");
        EXPECT_EQ(error, "") << pathName(path);
        EXPECT_EQ(frames.size(), 7u) << pathName(path);
        EXPECT_TRUE(log.contains("key/value cache full at position 512; ending the chunk")) << pathName(path);
        for (int p : script().flowPositions) EXPECT_LT(p, kCapacity) << pathName(path);
    }
    // A stream speaks an empty text too: its padding is all there is.
    EXPECT_EQ(speak(Path::stream, full, "").first.size(), 8u);

    const auto fuller = store.voiceData("full511");
    for (Path path : {Path::session, Path::stateSession, Path::stream}) {
        script().reset();
        const auto [frames, error] = speak(path, fuller, "the quick brown fox");
        EXPECT_TRUE(frames.empty()) << pathName(path);
        EXPECT_NE(error.find("text 'the' needs "), std::string::npos) << error;
        EXPECT_NE(error.find(" rows of the key/value cache of 512 rows, of which the voice leaves 1"),
                  std::string::npos)
            << error;
        EXPECT_EQ(script().flowCalls, 0) << pathName(path);
    }
}

// A piece sends its frames out as they are made wherever it fits the cache even at the
// slowest pace of speech (8 frames a text row); where it might not, they wait until it has
// ended inside the cache. A model that never ends a piece whose frames went out is
// stopped by the cache, keeping them.
TEST_F(CacheFitTest, FramesGoOutAsTheyAreMadeUnlessThePieceMightFillTheCache) {
    const auto text = sentence(30);  // 31 rows
    const struct {
        int voiceRows;
        PocketTtsVoiceData voice;
        bool speaks;    // an end of speech at 3 frames a row, or never
        bool streamed;  // frames out before the piece ends
        std::size_t frames;
    } cases[] = {
        {4, store.voiceData("alba"), true, true, 96},
        {440, store.voiceData("long"), true, false, 102},
        // 31 rows after 126 leave 355 flow steps: more than the slowest speech takes, fewer
        // than the frame budget of 400.
        {126, clonedVoice(), false, true, 355},
    };
    for (const auto& c : cases) {
        for (Path path : {Path::session, Path::stateSession, Path::stream}) {
            const std::string label = std::string(pathName(path)) + ", voice of " + std::to_string(c.voiceRows);
            script().reset();
            const Speaker speaker{3.0, c.voiceRows};
            speaker.install();
            // Frames decoded before each flow step, and the step within its piece.
            std::vector<std::pair<int, int>> decodedBefore;
            script().eosLogit = [&, speaks = c.speaks](int step) {
                decodedBefore.emplace_back(script().mimiCalls.load(), step);
                const int rows = script().stepPosition - step - speaker.voiceRows;
                return speaks && step >= speaker.endOfSpeech(rows) ? 0.0f : -10.0f;
            };
            testsupport::LogCapture log;
            const auto [frames, error] = speak(path, c.voice, text);
            EXPECT_EQ(error, "") << label;
            EXPECT_EQ(frames.size(), c.frames) << label;
            EXPECT_EQ(log.contains("key/value cache full at position 512; ending the chunk"), !c.speaks) << label;
            ASSERT_GT(decodedBefore.size(), 2u) << label;
            // The first piece's third step: after its first two frames went out, or before any did.
            EXPECT_EQ(decodedBefore[2].first, c.streamed ? 2 : 0) << label;
        }
    }
}
