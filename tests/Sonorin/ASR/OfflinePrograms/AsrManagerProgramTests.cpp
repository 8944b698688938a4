// The offline recogniser end to end over ML Programs: a preprocessor, encoder, decoder and
// joint written as model folders with the names, shapes and types of the Parakeet set,
// loaded by the toolkit's own model loading and decoded by the real TDT decoder. The
// programs do what the substitute models do (a frame carries its word, the joint picks the
// word of a frame unless it was the last token, else the blank, with duration bin 1), so
// the same recording must give the same text either way.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Core/Clock.h"
#include "Sonorin/ASR/Offline/AsrManager.h"
#include "tests/Platform/ML/MLProgram/MilBuilder.h"
#include "tests/Support/SubstituteParakeet.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
using namespace platform::ml::mlprogram::testing;
namespace fs = std::filesystem;

constexpr int kBlank = 8192;

// Builds a preprocessor whose mel output keeps one value per 1280-sample frame. mel_length is a
// ceiling division: 16000 samples give (16000 + 1279) floor-div 1280 = 13. That matches the 13
// samples the stride-1280 slice picks at 0, 1280, …, 15360.
void writePreprocessor(const fs::path& folder) {
    MilBuilder b;
    // One value per 1280-sample frame: the frame's first sample.
    const auto firsts = b.op(tt("fp32", "[1, ?]"), "slice_by_index(begin = " + intsLiteral({0, 0}) + ", end = " + intsLiteral({1, 0}) +
                                                       ", end_mask = " + boolsLiteral({false, true}) + ", stride = " + intsLiteral({1, 1280}) +
                                                       ", x = audio_signal)");
    b.named("mel", tt("fp32", "[1, 1, ?]"), "expand_dims(axes = " + intsLiteral({1}) + ", x = " + firsts + ")");
    const auto rounded = b.op(tt("int32", "[1]"), "add(x = audio_length, y = int32(1279))");
    b.named("mel_length", tt("int32", "[1]"), "floor_div(x = " + rounded + ", y = int32(1280))");
    fs::rename(b.write(folder, "Preprocessor", "tensor<fp32, [1, ?]> audio_signal, tensor<int32, [1]> audio_length", {"mel", "mel_length"}, "ios17"),
               folder / "Preprocessor.mlmodelc");
}

// Widens each one-value mel frame to the 1024 hidden values the joint's encoder_step expects by
// padding axis 1 with 1023 trailing zeros. Time and length pass through unchanged, so encoder
// frame t still carries mel frame t in hidden value 0.
void writeEncoder(const fs::path& folder, const std::string& file) {
    MilBuilder b;
    // Hidden value 0 of each frame is the mel frame, the other 1023 are 0.
    b.named("encoder", tt("fp32", "[1, 1024, ?]"), "pad(constant_val = fp32(0x0p+0), mode = " + str("constant") + ", pad = " +
                                                        intsLiteral({0, 1023, 0, 0}) + ", x = mel)");
    b.named("encoder_length", tt("int32", "[1]"), "identity(x = mel_length)");
    fs::rename(b.write(folder, "Encoder", "tensor<fp32, [1, 1, ?]> mel, tensor<int32, [1]> mel_length", {"encoder", "encoder_length"}, "ios17"),
               folder / file);
}

// Puts the input token into hidden value 0 of a [1, 640, 1] step, which is where the joint reads
// the last token from.
void writeDecoder(const fs::path& folder, const std::string& file) {
    MilBuilder b;
    const auto token = b.op(tt("fp32", "[1, 1]"), "cast(dtype = " + str("fp32") + ", x = targets)");
    const auto row = b.op(tt("fp32", "[1, 640]"), "pad(mode = " + str("constant") + ", pad = " + intsLiteral({0, 639}) + ", x = " + token + ")");
    b.named("decoder", tt("fp32", "[1, 640, 1]"), "expand_dims(axes = " + intsLiteral({2}) + ", x = " + row + ")");
    // h counts the steps in its first element; c keeps the last token there.
    const auto one = b.constant(tt("fp32", "[1, 1, 1]"), "tensor<fp32, [1, 1, 1]>([0x1p+0])");
    // The pad places the single 1 at [0, 0, 0] of a zero [2, 1, 640] tensor, so each call raises
    // only that element of h by 1.
    const auto step = b.op(tt("fp32", "[2, 1, 640]"), "pad(mode = " + str("constant") + ", pad = " + intsLiteral({0, 1, 0, 0, 0, 639}) + ", x = " + one + ")");
    b.named("h_out", tt("fp32", "[2, 1, 640]"), "add(x = h_in, y = " + step + ")");
    const auto cell = b.op(tt("fp32", "[1, 1, 1]"), "reshape(shape = " + intsLiteral({1, 1, 1}) + ", x = " + token + ")");
    // Replaces only element [0, 0, 0] of c with the token and leaves the rest of c_in as given.
    b.named("c_out", tt("fp32", "[2, 1, 640]"), "slice_update(begin = " + intsLiteral({0, 0, 0}) + ", end = " + intsLiteral({1, 1, 1}) +
                                                     ", update = " + cell + ", x = c_in)");
    fs::rename(b.write(folder, "Decoder",
                       "tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [2, 1, 640]> h_in, tensor<fp32, [2, 1, 640]> c_in",
                       {"decoder", "h_out", "c_out"}, "ios18"),
               folder / file);
}

// Logits over the 8193 classes: −(k − word)², less 10⁴ for class 0 and for the last token;
// the blank's logit is −¼. So the word wins when it is new, the blank otherwise.
void writeJoint(const fs::path& folder, const std::string& file) {
    MilBuilder b;
    const std::string One = tt("fp32", "[1, 1, 1]"), L = tt("fp32", "[1, 1, 8193]"), LB = tt("bool", "[1, 1, 8193]");
    const auto frame = b.op(One, "slice_by_index(begin = " + intsLiteral({0, 0, 0}) + ", end = " + intsLiteral({1, 1, 1}) + ", x = encoder_step)");
    // 0x1.388p+13 is 10000, so the frame value times 10000 gives the word's class index; the same
    // constant, negated, is the penalty applied below.
    const auto word = b.op(One, "mul(x = " + frame + ", y = fp32(0x1.388p+13))");
    // Hidden value 0 of the decoder step is the last token fed to the decoder.
    const auto last = b.op(One, "slice_by_index(begin = " + intsLiteral({0, 0, 0}) + ", end = " + intsLiteral({1, 1, 1}) + ", x = decoder_step)");
    const auto classes = b.op(tt("fp32", "[8193]"), "cast(dtype = " + str("fp32") + ", x = " +
                                                        b.op(tt("int32", "[8193]"), "range_1d(end = int32(8193), start = int32(0), step = int32(1))") + ")");
    const auto distance = b.op(L, "square(x = " + b.op(L, "sub(x = " + classes + ", y = " + word + ")") + ")");
    auto replaced = [&](const std::string& where, const std::string& value, const std::string& otherwise) {
        return b.op(L, "select(a = " + value + ", b = " + otherwise + ", cond = " + where + ")");
    };
    // Worked through: for word 5 with last token 3, class 5 scores 0 and beats the blank's −0.25,
    // so 5 is emitted. If the last token is 5, class 5 drops to −10000, its neighbours 4 and 6
    // score −1, and the blank wins. A frame value of 0 hits the class-0 penalty, class 1 scores
    // −1, and the blank wins.
    auto logits = b.op(L, "mul(x = " + distance + ", y = fp32(-0x1p+0))");
    logits = replaced(b.op(LB, "equal(x = " + classes + ", y = " + last + ")"), "fp32(-0x1.388p+13)", logits);
    logits = replaced(b.op(tt("bool", "[8193]"), "equal(x = " + classes + ", y = fp32(0x0p+0))"), "fp32(-0x1.388p+13)", logits);
    // 0x1p+13 is 8192, the blank class. This replacement runs last, so the blank keeps −0.25 even
    // when it equals the last token.
    logits = replaced(b.op(tt("bool", "[8193]"), "equal(x = " + classes + ", y = fp32(0x1p+13))"), "fp32(-0x1p-2)", logits);
    b.named("token_id", tt("int32", "[1, 1, 1]"), "reduce_argmax(axis = int32(-1), keep_dims = bool(true), x = " + logits + ")");
    const auto probabilities = b.op(L, "softmax(axis = int32(-1), x = " + logits + ")");
    b.named("token_prob", One, "reduce_max(axes = " + intsLiteral({-1}) + ", keep_dims = bool(true), x = " + probabilities + ")");
    // The only nonzero is at index 1, so every step reports duration bin 1.
    const auto durations = b.constant(tt("fp32", "[1, 1, 5]"), "tensor<fp32, [1, 1, 5]>([0x0p+0, 0x1p+0, 0x0p+0, 0x0p+0, 0x0p+0])");
    b.named("duration", tt("int32", "[1, 1, 1]"), "reduce_argmax(axis = int32(-1), keep_dims = bool(true), x = " + durations + ")");
    fs::rename(b.write(folder, "Joint", "tensor<fp32, [1, 1024, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
                       {"token_id", "token_prob", "duration"}, "ios17"),
               folder / file);
}

// Maps ids 1 to words onto pieces "▁w<id>". Class 0 has no entry, and the joint's penalty keeps it
// below the blank, so it is never picked.
void writeVocabulary(const fs::path& file, int words) {
    std::ofstream out(file);
    out << "{";
    for (int id = 1; id <= words; ++id) out << (id > 1 ? "," : "") << "\"" << id << "\":\"\u2581w" << id << "\"";
    out << "}";
}

// The v3 set as ML Programs, in `folder`.
fs::path writeProgramSet(const fs::path& folder) {
    // Each model is written under the file name the v3 set uses; the encoder takes the int8
    // encoder's name, and the dereference relies on that name being present.
    const AsrModelVersion v = AsrModelVersion::v3;
    fs::create_directories(folder);
    const fs::path scratch = folder / "scratch";
    // writePreprocessor always produces Preprocessor.mlmodelc in the folder it is given, so it is
    // built in scratch and then moved to the v3 preprocessor name; scratch is removed afterwards.
    fs::create_directories(scratch);
    writePreprocessor(scratch);
    fs::rename(scratch / "Preprocessor.mlmodelc", folder / std::string(AsrModelFiles::preprocessor(v)));
    writeEncoder(folder, std::string(*AsrModelFiles::encoder(v, ParakeetEncoderPrecision::int8)));
    writeDecoder(folder, std::string(AsrModelFiles::decoder(v)));
    writeJoint(folder, std::string(AsrModelFiles::joint(v)));
    writeVocabulary(folder / std::string(AsrModelFiles::vocabulary(v)), 100);
    fs::remove_all(scratch);
    return folder;
}

struct Recording {
    std::vector<float> samples;
    std::string text;
};

// Each entry gives a sample count, frame indices and word ids. In the second, word 5 at frames 0
// and 1 comes out once because the joint rejects a repeat of the last token; the 5 at frame 9
// comes out again after 7 and 42.
std::vector<Recording> recordings() {
    return {
        {testsupport::wordRecording(16000, {1, 4, 7}, {1, 2, 3}), "w1 w2 w3"},
        {testsupport::wordRecording(40000, {0, 1, 2, 5, 9, 20, 30}, {5, 5, 7, 42, 5, 99, 13}), "w5 w7 w42 w5 w99 w13"},
        // Longer than one model window: chunks, their overlap and the merge.
        {testsupport::wordRecording(400000, {3, 60, 150, 200, 260, 300}, {11, 12, 13, 14, 15, 16}), "w11 w12 w13 w14 w15 w16"},
    };
}

TEST(AsrManagerOverPrograms, TranscribesFixtureRecordingsLikeTheSubstituteModels) {
    testsupport::TempHome home;
    // Written where AsrModels looks for v3 by default, then loaded from there like any stored set.
    const fs::path folder = writeProgramSet(AsrModels::defaultCacheDirectory(AsrModelVersion::v3));
    AsrModels programs = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    ASSERT_TRUE(programs.encoder);
    // The program joint declares only the three decision outputs and no top-K.
    EXPECT_EQ(programs.joint->description().outputs.size(), 3u);

    testsupport::SubstituteParakeet substitutes("ProgramParity");
    // The substitutes use the same 1-to-100 word vocabulary, so token ids can be compared
    // directly.
    const AsrModels substituteSet = substitutes.load(AsrModelVersion::v3, testsupport::wordVocabulary(1, 100));

    platform::ManualClock clock;
    AsrManager overPrograms(ASRConfig::defaults(), programs, &clock);
    AsrManager overSubstitutes(ASRConfig::defaults(), substituteSet, &clock);
    for (const Recording& r : recordings()) {
        // Fresh decoder states for every recording and manager, so nothing carries from one
        // transcription into the next.
        TdtDecoderState a = TdtDecoderState::make(overPrograms.decoderLayerCount());
        TdtDecoderState b = TdtDecoderState::make(overSubstitutes.decoderLayerCount());
        const ASRResult fromPrograms = overPrograms.transcribe(r.samples, a, Language::english);
        const ASRResult fromSubstitutes = overSubstitutes.transcribe(r.samples, b, Language::english);
        EXPECT_EQ(fromPrograms.text, r.text);
        EXPECT_EQ(fromPrograms.text, fromSubstitutes.text);
        // Besides the text, each token's id and start time must match position by position,
        // including across the chunked third recording.
        ASSERT_TRUE(fromPrograms.tokenTimings && fromSubstitutes.tokenTimings);
        ASSERT_EQ(fromPrograms.tokenTimings->size(), fromSubstitutes.tokenTimings->size());
        for (std::size_t i = 0; i < fromPrograms.tokenTimings->size(); ++i) {
            EXPECT_EQ((*fromPrograms.tokenTimings)[i].tokenId, (*fromSubstitutes.tokenTimings)[i].tokenId);
            EXPECT_DOUBLE_EQ((*fromPrograms.tokenTimings)[i].startTime, (*fromSubstitutes.tokenTimings)[i].startTime);
        }
    }
}

}  // namespace
