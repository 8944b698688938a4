// The SentencePiece reader and tokenizer: ids of Debian's spm_encode for a model trained by
// spm_train, hand-written models for the segmentation rules, and malformed files.
#include "Sonorin/TTS/Frontend/SpmTokenizer.h"
#include "tests/Support/ProtoWriter.h"

namespace {

#include "SpmFixture.inc"

using sonorin::SentencePieceProto;
using sonorin::SentencePieceTokenizer;
using testsupport::ProtoWriter;
using testsupport::sentencePieceMessage;
using ParseKind = SentencePieceProto::ParseError::Kind;

// sizeof supplies the byte count, which holds only while kSmallUnigramModel is an array rather
// than a pointer.
std::string trainedModel() { return {reinterpret_cast<const char*>(kSmallUnigramModel), sizeof kSmallUnigramModel}; }

// A model file of the given pieces (text, score, type), with a trainer-settings field
// before and a normaliser field after, as real files have.
std::string model(const std::vector<std::tuple<std::string, float, int>>& pieces) {
    // Pieces go in field 1, one nested message each, so ids follow the vector's order; fields 2
    // and 3 are there for the parser to skip.
    ProtoWriter w;
    for (const auto& [text, score, type] : pieces) w.bytesField(1, sentencePieceMessage(text, score, type));
    w.bytesField(2, ProtoWriter().varintField(3, 8000).bytesField(1, "corpus.txt").data());
    w.bytesField(3, ProtoWriter().bytesField(1, "identity").data());
    return w.data();
}

// Returns nullopt when parsing succeeds and the error kind when it throws ParseError; any other
// exception escapes and fails the calling test.
std::optional<ParseKind> parseFailure(const std::string& bytes) {
    try {
        SentencePieceProto::parse(bytes);
        return std::nullopt;
    } catch (const SentencePieceProto::ParseError& e) {
        return e.kind();
    }
}

}  // namespace

TEST(SentencePieceTokenizer, IdsOfSpmEncodeForTheTrainedModel) {
    const SentencePieceTokenizer tokenizer(trainedModel());
    // The fixture model has 220 pieces, and the same count bounds the cut test at the end.
    EXPECT_EQ(tokenizer.pieces().size(), 220u);
    for (const auto& c : kSpmEncodeCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
    // Empty text yields no ids at all, not even a leading word-boundary piece.
    EXPECT_TRUE(tokenizer.encode("").empty());
}

TEST(SentencePieceTokenizer, ControlAndUnknownPiecesNeverMatchText) {
    const SentencePieceTokenizer tokenizer(trainedModel());
    // The trained model's ids 0, 1 and 2 are "<unk>", "<s>" and "</s>".
    ASSERT_EQ(tokenizer.pieces()[2].piece, "</s>");
    EXPECT_EQ(tokenizer.pieces()[2].type, SentencePieceProto::PieceType::control);
    EXPECT_EQ(tokenizer.pieces()[0].type, SentencePieceProto::PieceType::unknown);
    for (const char* text : {"</s>", "<s>", "<unk>", "the </s> fox"}) {
        SCOPED_TRACE(text);
        // Control and unknown ids are 0 to 2 here, so every emitted id must be 3 or more, even
        // when the text spells out a control piece.
        for (int id : tokenizer.encode(text)) EXPECT_GE(id, 3);
    }
    // pieceId finds no id for a control piece's text.
    EXPECT_EQ(tokenizer.pieceId("</s>"), -1);

    // Piece types are given as raw numbers. Ids run from 0 to 7 in order, so 5 is the ▁ piece and
    // 6 and 7 are < and >.
    const SentencePieceTokenizer hand(model({{"<ctl>", 0.0f, 3},
                                              {"<unk>", 0.0f, 2},
                                              {"<unused>", 0.0f, 5},
                                              {"<0x41>", 0.0f, 6},
                                              {"<user>", -1.0f, 4},
                                              {"\u2581", -1.0f, 0},
                                              {"<", -5.0f, 1},
                                              {">", -5.0f, 1}}));
    // The letters of ctl have no piece and are dropped, leaving ▁ < >.
    EXPECT_EQ(hand.encode("<ctl>"), (std::vector<int>{5, 6, 7}));  // only "<" and ">" cover it
    EXPECT_EQ(hand.encode("<user>"), (std::vector<int>{5, 4}));    // user-defined pieces do match
}

TEST(SentencePieceTokenizer, AnUncoveredScalarIsDroppedAndTheRestStillSegmentedByScore) {
    const SentencePieceTokenizer tokenizer(trainedModel());
    const std::vector<int> withFox = tokenizer.encode("the quick \U0001F98A fox");
    // A dropped scalar leaves the spaces around it, so the text encodes like one with a double
    // space.
    EXPECT_EQ(withFox, tokenizer.encode("the quick  fox"));
    EXPECT_EQ(withFox, (std::vector<int>{3, 25, 80, 46}));  // ▁the ▁quick ▁ ▁fox
    // On its own, the dropped scalar still leaves the leading ▁, id 80.
    EXPECT_EQ(tokenizer.encode("\U0001F98A"), (std::vector<int>{80}));

    // No pieces at all: everything is dropped.
    const SentencePieceTokenizer empty(model({{"", 0.0f, 0}}));
    // The only piece has empty text, so the longest piece is 0 scalars and even the leading ▁ has
    // no piece.
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_TRUE(empty.encode("abc").empty());
}

TEST(SentencePieceTokenizer, SegmentationRules) {
    // Ties: "ab"+"c" and "a"+"bc" both total -3; the longer last piece wins.
    const SentencePieceTokenizer ties(model({{"\u2581", -1.0f, 0},
                                              {"a", -1.0f, 0},
                                              {"b", -5.0f, 0},
                                              {"c", -1.0f, 0},
                                              {"ab", -1.0f, 0},
                                              {"bc", -1.0f, 0}}));
    // Ids are ▁ 0, a 1, b 2, c 3, ab 4 and bc 5, with no combined ▁a piece. ▁ a bc and ▁ ab c both
    // total -3, and bc as the longer last piece decides it.
    EXPECT_EQ(ties.encode("abc"), (std::vector<int>{0, 1, 5}));
    // A single space becomes two ▁ pieces, the leading one and the space itself, so spaces are not
    // collapsed.
    EXPECT_EQ(ties.encode(" "), (std::vector<int>{0, 0}));
    // The length counts scalars, not bytes: ▁ is three UTF-8 bytes but counts as 1, so the longest
    // pieces are ab and bc at 2.
    EXPECT_EQ(ties.maxPieceLength(), 2);

    // A repeated text maps to the later id; a repeated score keeps the last; a piece
    // without text never matches; both duplicates count for the longest piece.
    ProtoWriter w;
    w.bytesField(1, sentencePieceMessage("\u2581xyz", -1.0f));
    w.bytesField(1, sentencePieceMessage("\u2581xyz", -2.0f));
    w.bytesField(1, ProtoWriter().floatField(2, -9.0f).data());
    w.bytesField(1, ProtoWriter().bytesField(1, "\u2581q").floatField(2, -50.0f).floatField(2, -0.5f).data());
    w.bytesField(1, sentencePieceMessage("q", -0.1f));
    const SentencePieceTokenizer dup(w.data());
    EXPECT_EQ(dup.encode("xyz"), (std::vector<int>{1}));
    EXPECT_EQ(dup.pieces()[2].piece, "");
    // Piece 2 keeps its score even though its text is empty.
    EXPECT_EQ(dup.pieces()[2].score, -9.0f);
    EXPECT_EQ(dup.pieces()[3].score, -0.5f);
    // q encodes as ▁q alone because this model has no ▁ piece to put before q.
    EXPECT_EQ(dup.encode("q"), (std::vector<int>{3}));
    // ▁xyz is 4 scalars long.
    EXPECT_EQ(dup.maxPieceLength(), 4);

    // Text and pieces compare under canonical equivalence.
    const SentencePieceTokenizer accents(model({{"\u2581caf\u00e9", -1.0f, 0}, {"\u2581", -1.0f, 0}}));
    // Decomposed and precomposed é both match the precomposed piece.
    EXPECT_EQ(accents.encode("cafe\u0301"), (std::vector<int>{0}));
    EXPECT_EQ(accents.encode("caf\u00e9"), (std::vector<int>{0}));
}

TEST(SentencePieceProto, EmptyAndSkippedFields) {
    EXPECT_TRUE(SentencePieceProto::parse(std::string()).empty());
    ProtoWriter w;
    // These are protobuf wire types: 0 varint, 1 fixed64, 2 length-delimited and 5 fixed32.
    // Top-level fields 7, 8 and 9 are unknown and skipped. Field 1 with wire type 0 or 5 is also
    // skipped rather than read as a piece.
    w.varintField(7, 1).fixed64Field(8, 2).floatField(9, 1.0f).key(1, 0).varint(5).key(1, 5).raw("abcd");
    ProtoWriter piece;
    // Inside the piece, field 1 as a varint, unknown fields 4 and 5, and field 2 as a varint
    // rather than a float are all skipped. So the text is "ok" and the score keeps its 0 default.
    piece.key(1, 0).varint(3).bytesField(4, "x").fixed64Field(5, 0).key(2, 0).varint(1).bytesField(1, "ok");
    w.bytesField(1, piece.data());
    const auto pieces = SentencePieceProto::parse(w.data());
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].piece, "ok");
    EXPECT_EQ(pieces[0].score, 0.0f);
}

TEST(SentencePieceProto, MalformedFiles) {
    const std::string oneElevenByteVarint = std::string(10, '\x80') + '\x01';
    const std::string tenthByteContinues = std::string(10, '\xff');
    auto pieceWith = [](const std::string& body) { return ProtoWriter().bytesField(1, body).data(); };
    // invalidData covers varints longer than ten bytes, a tenth byte that still continues, and
    // wire types 3, 4, 6 and 7 at either level. unexpectedEnd covers lengths, fixed values and
    // varints cut off by the end of the data, including lengths far larger than the data.
    // invalidUtf8 covers piece texts that are not well-formed UTF-8.
    const std::pair<std::string, ParseKind> cases[] = {
        {oneElevenByteVarint, ParseKind::invalidData},
        {tenthByteContinues, ParseKind::invalidData},
        {ProtoWriter().key(1, 3).data(), ParseKind::invalidData},
        {ProtoWriter().key(1, 4).data(), ParseKind::invalidData},
        {ProtoWriter().key(2, 6).data(), ParseKind::invalidData},
        {ProtoWriter().key(5, 7).data(), ParseKind::invalidData},
        {pieceWith(ProtoWriter().key(1, 3).data()), ParseKind::invalidData},
        {pieceWith(ProtoWriter().key(3, 7).data()), ParseKind::invalidData},
        {pieceWith(oneElevenByteVarint), ParseKind::invalidData},
        {std::string("\x0a", 1), ParseKind::unexpectedEnd},
        {std::string("\x0a\x05" "ab", 4), ParseKind::unexpectedEnd},
        {ProtoWriter().key(1, 2).varint(~0ull).raw("x").data(), ParseKind::unexpectedEnd},
        {ProtoWriter().key(9, 2).varint(1ull << 62).data(), ParseKind::unexpectedEnd},
        {ProtoWriter().key(9, 1).raw("1234567").data(), ParseKind::unexpectedEnd},
        {ProtoWriter().key(9, 5).raw("123").data(), ParseKind::unexpectedEnd},
        {std::string("\x80", 1), ParseKind::unexpectedEnd},
        {pieceWith(ProtoWriter().key(1, 2).varint(9).raw("abc").data()), ParseKind::unexpectedEnd},
        {pieceWith(ProtoWriter().key(2, 5).raw("ab").data()), ParseKind::unexpectedEnd},
        {pieceWith(std::string("\x08\x80", 2)), ParseKind::unexpectedEnd},
        {pieceWith(ProtoWriter().bytesField(1, "\xff").data()), ParseKind::invalidUtf8},
        {pieceWith(ProtoWriter().bytesField(1, "a\xc3").data()), ParseKind::invalidUtf8},
        {pieceWith(ProtoWriter().bytesField(1, "\xc0\xaf").data()), ParseKind::invalidUtf8},
        {pieceWith(ProtoWriter().bytesField(1, "\xed\xa0\x80").data()), ParseKind::invalidUtf8},
        {pieceWith(ProtoWriter().bytesField(1, "\xf4\x90\x80\x80").data()), ParseKind::invalidUtf8},
        {pieceWith(ProtoWriter().bytesField(1, "\xe2\x96").data()), ParseKind::invalidUtf8},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // The tokenizer constructor must throw the same ParseError, so it passes parse errors on.
        EXPECT_EQ(parseFailure(cases[i].first), cases[i].second);
        EXPECT_THROW(SentencePieceTokenizer{cases[i].first}, SentencePieceProto::ParseError);
    }
    // A well-formed four-byte sequence is accepted, so the rejections above are not about sequence
    // length.
    EXPECT_EQ(parseFailure(pieceWith(ProtoWriter().bytesField(1, "\xf0\x9f\xa6\x8a").data())), std::nullopt);
}

TEST(SentencePieceProto, TheTrainedModelCutAtEveryByte) {
    const std::string bytes = trainedModel();
    // Piece boundaries: a file cut exactly there is a valid shorter file.
    std::size_t whole = 0;
    // Cuts run from 0 to one byte short of the file, and the whole file is checked after the loop.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const std::string prefix = bytes.substr(0, cut);
        try {
            const auto pieces = SentencePieceProto::parse(prefix);
            EXPECT_LE(pieces.size(), 220u);
            ++whole;
        } catch (const SentencePieceProto::ParseError& e) {
            // A prefix can fail only by running out of data, never as invalid data or invalid
            // UTF-8.
            EXPECT_EQ(e.kind(), ParseKind::unexpectedEnd) << "cut " << cut;
        }
    }
    // Each successful cut counts, the empty prefix included.
    EXPECT_GE(whole, 220u);
    EXPECT_EQ(SentencePieceProto::parse(bytes).size(), 220u);
}
