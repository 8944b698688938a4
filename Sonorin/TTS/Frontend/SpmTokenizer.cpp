/*
 * Reads the piece table from a SentencePiece model's protobuf bytes and segments text into piece
 * ids. parse walks the outer message and hands each length-delimited field 1 to parsePiece, which
 * reads text, score and kind; other fields are passed over with readVarint and skipField. The
 * tokenizer constructor keys each matchable piece by its NFC form in a map and in a byte trie.
 * encode turns spaces into U+2581 and normalises to NFC, and viterbi walks the trie from each
 * scalar to find the highest-scoring segmentation, dropping scalars no piece covers. Malformed
 * model bytes throw ParseError; NFC conversion throws only when ICU provides no normaliser.
 */
#include "Sonorin/TTS/Frontend/SpmTokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstring>
#include <limits>

namespace sonorin {

namespace {

using Kind = SentencePieceProto::ParseError::Kind;

// Supplies the ParseError message; the final return only covers values outside the enumeration.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::invalidData: return "invalidData";
        case Kind::unexpectedEnd: return "unexpectedEnd";
        case Kind::invalidUtf8: return "invalidUtf8";
    }
    return "";
}

// Reads one varint from bytes[offset, end), advancing offset past it.
std::uint64_t readVarint(const std::uint8_t* bytes, std::size_t end, std::size_t& offset) {
    if (offset >= end) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
    std::uint64_t value = 0;
    // Seven payload bits per byte, low group first, at most ten bytes. Example: 0x96 0x01 gives
    // 0x16 | 1 << 7 = 150. The tenth byte contributes only its lowest bit, as bit 63, and must end
    // the varint; a continuation bit there is invalidData.
    for (int i = 0; i < 10; ++i) {
        if (offset >= end) {
            offset = end;
            throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
        }
        const std::uint8_t b = bytes[offset++];
        if (i == 9) {
            if (b & 0x80) throw SentencePieceProto::ParseError(Kind::invalidData);
            value |= static_cast<std::uint64_t>(b & 0x01) << 63;
            return value;
        }
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return value;
    }
    return value;
}

// Moves offset past a field of the wire type (length-delimited: returns its range).
void skipField(const std::uint8_t* bytes, std::size_t end, std::size_t& offset, unsigned wireType) {
    auto advance = [&](std::uint64_t n) {
        // Compares against the remaining length instead of adding to offset, so a huge length
        // cannot overflow offset.
        if (n > end - offset) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
        offset += static_cast<std::size_t>(n);
    };
    switch (wireType) {
        case 0: readVarint(bytes, end, offset); break;
        case 1: advance(8); break;
        case 2: advance(readVarint(bytes, end, offset)); break;
        case 5: advance(4); break;
        // Wire types 3, 4, 6 and 7 are rejected as invalidData.
        default: throw SentencePieceProto::ParseError(Kind::invalidData);
    }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const std::uint8_t* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes the sequence length and the smallest scalar that length may encode.
        // Examples: C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 is U+D800, a
        // surrogate; F4 90 80 80 is above U+10FFFF. A continuation byte or F8 to FF as a lead byte
        // fails.
        int len;
        std::uint32_t cp;
        std::uint32_t min;
        if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // A sequence cut short by the end of the range fails before any continuation byte is read.
        if (n - i < static_cast<std::size_t>(len)) return false;
        for (int k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// Reads one piece message in bytes[start, end); a field that appears twice keeps its last value,
// and unknown fields are passed over.
SentencePieceProto::Piece parsePiece(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
    SentencePieceProto::Piece piece;
    std::size_t offset = start;
    while (offset < end) {
        const std::uint64_t key = readVarint(bytes, end, offset);
        const auto wireType = static_cast<unsigned>(key & 7);
        const std::uint64_t field = key >> 3;
        if (field == 1 && wireType == 2) {
            const std::uint64_t length = readVarint(bytes, end, offset);
            // The text must lie inside the piece's own range and be valid UTF-8; invalid text
            // throws invalidUtf8 instead of being stored.
            if (length > end - offset) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
            const auto n = static_cast<std::size_t>(length);
            if (!validUtf8(bytes + offset, n)) throw SentencePieceProto::ParseError(Kind::invalidUtf8);
            piece.piece.assign(reinterpret_cast<const char*>(bytes + offset), n);
            offset += n;
        } else if (field == 2 && wireType == 5) {
            if (end - offset < 4) throw SentencePieceProto::ParseError(Kind::unexpectedEnd);
            // The score is a little-endian fixed32 holding float bits; assembling it byte by byte
            // gives the same bits on any host byte order before memcpy reinterprets them.
            const std::uint32_t raw = static_cast<std::uint32_t>(bytes[offset]) |
                                      static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
                                      static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
                                      static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
            std::memcpy(&piece.score, &raw, 4);
            offset += 4;
        } else if (field == 3 && wireType == 0) {
            const std::uint64_t type = readVarint(bytes, end, offset);
            // An unknown kind is read as normal, as a reader of a newer file would.
            piece.type = (type >= 1 && type <= 6) ? static_cast<SentencePieceProto::PieceType>(type)
                                                  : SentencePieceProto::PieceType::normal;
        } else {
            skipField(bytes, end, offset, wireType);
        }
    }
    return piece;
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // getNFCInstance returns a shared instance owned by ICU, so nothing is freed here.
    if (U_FAILURE(status) || !n) throw std::runtime_error("ICU NFC normaliser unavailable");
    return *n;
}

std::string toNfc(std::string_view text) {
    const icu::Normalizer2& n = nfcNormalizer();
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    // Already-normal text skips the normalize copy.
    if (n.isNormalized(source, status) && U_SUCCESS(status)) {
        std::string out;
        source.toUTF8String(out);  // also replaces invalid bytes by U+FFFD
        return out;
    }
    status = U_ZERO_ERROR;
    const icu::UnicodeString normal = n.normalize(source, status);
    std::string out;
    // If normalisation fails, the text is returned as converted, unnormalised.
    if (U_FAILURE(status)) {
        source.toUTF8String(out);
    } else {
        normal.toUTF8String(out);
    }
    return out;
}

// Byte offsets of each scalar of valid UTF-8, plus the end.
std::vector<std::uint32_t> scalarOffsets(const std::string& s) {
    // Input comes from toNfc, so each byte that is not 10xxxxxx starts a scalar. Example: "a"
    // followed by U+2581 (three bytes) gives {0, 1, 4}; the final entry lets at[k + 1] mark where
    // scalar k ends.
    std::vector<std::uint32_t> offsets;
    offsets.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) offsets.push_back(static_cast<std::uint32_t>(i));
    }
    offsets.push_back(static_cast<std::uint32_t>(s.size()));
    return offsets;
}

// Counts scalars the same way, by their lead bytes.
int scalarCount(std::string_view s) {
    int n = 0;
    for (char c : s) {
        if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

SentencePieceProto::ParseError::ParseError(Kind kind) : std::runtime_error(kindName(kind)), kind_(kind) {}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::string_view bytes) {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Only field 1 with wire type 2 of the outer message holds a piece; trainer and normaliser
// settings in other fields are skipped unread. pieceEnd bounds parsePiece, so a piece never reads
// into the next field.
std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const std::uint8_t> data) {
    std::vector<Piece> pieces;
    const std::uint8_t* bytes = data.data();
    const std::size_t end = data.size();
    std::size_t offset = 0;
    while (offset < end) {
        const std::uint64_t key = readVarint(bytes, end, offset);
        const auto wireType = static_cast<unsigned>(key & 7);
        if ((key >> 3) == 1 && wireType == 2) {
            const std::uint64_t length = readVarint(bytes, end, offset);
            if (length > end - offset) throw ParseError(ParseError::Kind::unexpectedEnd);
            const std::size_t pieceEnd = offset + static_cast<std::size_t>(length);
            pieces.push_back(parsePiece(bytes, offset, pieceEnd));
            offset = pieceEnd;
        } else {
            skipField(bytes, end, offset, wireType);
        }
    }
    return pieces;
}

// Only normal and user-defined pieces with text get keys; the other kinds still count toward
// maxPieceLength_, and ids stay equal to file positions.
SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    using T = SentencePieceProto::PieceType;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const auto& p = pieces_[i];
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(p.piece));
        // searchLength_ takes both the raw and the normalised length, so the viterbi walk is never
        // cut shorter than any key.
        searchLength_ = std::max(searchLength_, maxPieceLength_);
        if (p.piece.empty() || (p.type != T::normal && p.type != T::userDefined)) continue;
        std::string key = toNfc(p.piece);
        searchLength_ = std::max(searchLength_, scalarCount(key));
        pieceToId_[std::move(key)] = static_cast<int>(i);
    }
    // Later pieces of the same key replace earlier ones, as in the map.
    for (const auto& [key, id] : pieceToId_) {
        // Each byte of the key follows or creates an edge; a new child holds -1 until a key ends
        // there. Keys are distinct map entries, so iteration order does not change the trie.
        std::uint32_t node = 0;
        for (const char c : key) {
            const std::uint64_t edge = static_cast<std::uint64_t>(node) << 8 | static_cast<std::uint8_t>(c);
            const auto it = trieEdges_.find(edge);
            if (it != trieEdges_.end()) {
                node = it->second;
                continue;
            }
            const auto child = static_cast<std::uint32_t>(trieIds_.size());
            trieIds_.push_back(-1);
            trieEdges_.emplace(edge, child);
            node = child;
        }
        // The node reached by the key's last byte holds the id; a key that is a prefix of another
        // marks an inner node.
        trieIds_[node] = id;
    }
}

int SentencePieceTokenizer::pieceId(std::string_view text) const {
    // The query is normalised the same way as the keys, and the transparent hash lets the lookup
    // take a string_view.
    const auto it = pieceToId_.find(std::string_view(toNfc(text)));
    return it == pieceToId_.end() ? -1 : it->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    // Example: "hi there" becomes "▁hi▁there". Only the ASCII space is replaced; tabs and other
    // blanks stay.
    std::string prepared = "\u2581";
    // Each space grows from one byte to three, plus room for the leading marker.
    prepared.reserve(text.size() * 2 + 3);
    for (char c : text) {
        if (c == ' ') {
            prepared += "\u2581";
        } else {
            prepared += c;
        }
    }
    // Normalisation runs after the U+2581 markers are inserted, over the whole prepared string.
    return viterbi(toNfc(prepared));
}

std::vector<int> SentencePieceTokenizer::viterbi(const std::string& s) const {
    const std::vector<std::uint32_t> at = scalarOffsets(s);
    const std::size_t n = at.size() - 1;
    if (n == 0) return {};
    // Each position holds the fewest dropped scalars of a path reaching it, then the best
    // score among those paths. Only where some scalar cannot be covered does a path drop
    // one; everywhere else this is the plain best-score search.
    constexpr int kUnreached = INT_MAX;
    std::vector<int> dropped(n + 1, kUnreached);
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<int> backId(n + 1, -1);  // -1: the scalar before was dropped
    std::vector<std::uint32_t> backStart(n + 1, 0);
    dropped[0] = 0;
    best[0] = 0.0f;
    // Paths are compared first by dropped scalars, then by score, so a path that drops fewer
    // scalars wins even with a lower score.
    auto offer = [&](std::size_t to, int d, float score, int id, std::size_t from) {
        if (d < dropped[to] || (d == dropped[to] && score > best[to])) {
            dropped[to] = d;
            best[to] = score;
            backId[to] = id;
            backStart[to] = static_cast<std::uint32_t>(from);
        }
    };
    const std::string_view whole(s);
    for (std::size_t k = 0; k < n; ++k) {
        if (dropped[k] == kUnreached) continue;
        // No key is longer than searchLength_ scalars, so the walk stops there or at the end of
        // the text.
        const std::size_t longest = std::min<std::size_t>(static_cast<std::size_t>(searchLength_), n - k);
        bool covered = false;
        // Every key that starts here, found by one walk down the trie.
        std::uint32_t node = 0;
        const std::size_t endByte = at[k + longest];
        std::size_t len = 0;
        for (std::size_t b = at[k]; b < endByte; ++b) {
            const auto it = trieEdges_.find(static_cast<std::uint64_t>(node) << 8 | static_cast<std::uint8_t>(whole[b]));
            if (it == trieEdges_.end()) break;
            node = it->second;
            // At the last byte of a scalar the walk has covered one more scalar.
            if (at[k + len + 1] != b + 1) continue;
            ++len;
            const int id = trieIds_[node];
            if (id < 0) continue;
            // Only a one-scalar piece counts as covering; if scalar k only starts longer pieces, a
            // drop is offered too, and the lower drop count of the longer paths makes them win
            // over it.
            if (len == 1) covered = true;
            // Example: with pieces "▁" (-1), "h" (-2), "i" (-2) and "▁hi" (-4), position 3 of
            // "▁hi" gets -5 from the three small pieces and -4 from the whole, so the single piece
            // wins.
            const float candidate = best[k] + pieces_[static_cast<std::size_t>(id)].score;
            offer(k + len, dropped[k], candidate, id, k);
        }
        // Example: in "▁x" with no piece for "x", position 2 is reached by dropping it, and the
        // result holds only the id of "▁".
        if (!covered) offer(k + 1, dropped[k] + 1, best[k], -1, k);
    }
    std::vector<int> ids;
    // Walks back along backStart from the end; dropped steps carry id -1 and add nothing, and the
    // ids come out in reverse order.
    for (std::size_t p = n; p > 0;) {
        if (backId[p] >= 0) ids.push_back(backId[p]);
        p = backStart[p];
    }
    return {ids.rbegin(), ids.rend()};
}

}  // namespace sonorin
