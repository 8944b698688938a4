/*
 * Appends protocol-buffer wire-format pieces to one string, in call order. Every method returns
 * the writer so calls chain, and sentencePieceMessage builds one piece message from them.
 */
#include "tests/Support/ProtoWriter.h"

#include <cstring>

namespace testsupport {

// Seven bits at a time, lowest first, with the high bit set on every byte but the last. For
// example, 300 gives 0xAC 0x02.
ProtoWriter& ProtoWriter::varint(std::uint64_t value) {
    while (value >= 0x80) {
        data_ += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    data_ += static_cast<char>(value);
    return *this;
}

// The field number shifted past the 3-bit wire type. Field 1 with wire type 2 gives 0x0A.
ProtoWriter& ProtoWriter::key(std::uint64_t field, unsigned wireType) { return varint(field << 3 | wireType); }

ProtoWriter& ProtoWriter::varintField(std::uint64_t field, std::uint64_t value) {
    return key(field, 0).varint(value);
}

ProtoWriter& ProtoWriter::bytesField(std::uint64_t field, std::string_view bytes) {
    key(field, 2).varint(bytes.size());
    data_ += bytes;
    return *this;
}

ProtoWriter& ProtoWriter::floatField(std::uint64_t field, float value) {
    std::uint32_t bits;
    // Copies the IEEE bits without converting them; they are then written low byte first, as wire
    // type 5 requires.
    std::memcpy(&bits, &value, 4);
    key(field, 5);
    for (int i = 0; i < 4; ++i) data_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
    return *this;
}

ProtoWriter& ProtoWriter::fixed64Field(std::uint64_t field, std::uint64_t value) {
    key(field, 1);
    for (int i = 0; i < 8; ++i) data_ += static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
}

ProtoWriter& ProtoWriter::raw(std::string_view bytes) {
    data_ += bytes;
    return *this;
}

std::string sentencePieceMessage(std::string_view piece, float score, int type) {
    ProtoWriter w;
    w.bytesField(1, piece).floatField(2, score);
    // Type 0 is left out entirely rather than written as a zero varint.
    if (type != 0) w.varintField(3, static_cast<std::uint64_t>(type));
    return w.data();
}

}  // namespace testsupport
