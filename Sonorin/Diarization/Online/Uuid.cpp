/*
 * Thin wrapper over libuuid for DiarUuid: random generation, parsing of 36-character text, and
 * upper-case formatting into a buffer holding 36 characters plus the terminating NUL.
 */
#include "Sonorin/Diarization/Online/Uuid.h"

#include <uuid/uuid.h>

namespace sonorin {

DiarUuid DiarUuid::random() {
    DiarUuid id;
    uuid_generate_random(id.bytes.data());
    return id;
}

std::optional<DiarUuid> DiarUuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    // uuid_parse reads a NUL-terminated C string, which a string_view does not guarantee, hence
    // the copy.
    std::string copy(text);
    DiarUuid id;
    if (uuid_parse(copy.c_str(), id.bytes.data()) != 0) return std::nullopt;
    return id;
}

std::string DiarUuid::upperString() const {
    char text[37];
    uuid_unparse_upper(bytes.data(), text);
    return std::string(text);
}

}  // namespace sonorin
