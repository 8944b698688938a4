#pragma once
// A SentencePiece unigram tokenizer: the piece table of a "tokenizer.model" file and the
// best-score segmentation of text into piece ids. Only the pieces are read; trainer
// settings and normalisation rules in the file are skipped.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonorin {

struct SentencePieceProto {
    SentencePieceProto() = delete;

    // The piece kinds of the model file; a piece without a kind is normal.
    enum class PieceType : std::uint8_t { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

    struct Piece {
        std::string piece;  // U+2581 stands for a word-initial space
        float score = 0.0f;
        PieceType type = PieceType::normal;
    };

    class ParseError : public std::runtime_error {
    public:
        enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
        explicit ParseError(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // The pieces of a model file in file order (ids are positions); throws ParseError.
    static std::vector<Piece> parse(std::span<const std::uint8_t> bytes);
    static std::vector<Piece> parse(std::string_view bytes);
};

class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::string_view modelData);

    // Spaces become U+2581, one U+2581 goes in front, and the text is split into the pieces
    // of highest total score. Only normal and user-defined pieces match text: control,
    // unknown, unused and byte pieces never do. Scalars no piece covers are dropped, and
    // the rest is still segmented by score. Never fails.
    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // Largest scalar count of any piece; 0 without pieces.
    int maxPieceLength() const { return maxPieceLength_; }
    // The id of a matchable piece's text (compared in NFC); -1 when none.
    int pieceId(std::string_view text) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<int> viterbi(const std::string& prepared) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> pieceToId_;
    int maxPieceLength_ = 0;
    int searchLength_ = 0;  // longest key in scalars (NFC can lengthen a piece)
    // The matchable keys as a byte trie: node << 8 | byte -> child node; the root is 0.
    // A node that ends a key holds its piece id (-1 otherwise).
    std::unordered_map<std::uint64_t, std::uint32_t> trieEdges_;
    std::vector<int> trieIds_{-1};
};

}  // namespace sonorin
