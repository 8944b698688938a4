#pragma once
// A short protocol-buffer writer for test fixtures: keys, varints, length-delimited fields
// and 32-bit fields, appended in the order written.
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class ProtoWriter {
public:
    ProtoWriter& varint(std::uint64_t value);
    ProtoWriter& key(std::uint64_t field, unsigned wireType);
    ProtoWriter& varintField(std::uint64_t field, std::uint64_t value);
    ProtoWriter& bytesField(std::uint64_t field, std::string_view bytes);
    ProtoWriter& floatField(std::uint64_t field, float value);
    ProtoWriter& fixed64Field(std::uint64_t field, std::uint64_t value);
    ProtoWriter& raw(std::string_view bytes);

    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// One SentencePiece model piece message (type 0: no type field).
std::string sentencePieceMessage(std::string_view piece, float score, int type = 0);

}  // namespace testsupport
