/*
 * Text helpers for the synthesis front ends. Grapheme-cluster splitting is handed to StringUtils,
 * and the per-character property tests use ICU on one scalar. Also here are a strict decimal
 * parser, NFC normalisation, UTF-8 validation and bounded file reading. The property tests look
 * only at the first scalar of their argument, through firstScalar, so a multi-scalar cluster is
 * judged by its first scalar. readUtf8File adds validation on top of readFile, which turns the
 * platform's read errors into std::filesystem::filesystem_error. None of the functions keeps
 * state.
 */
#include "Sonorin/TTS/Frontend/TextUnits.h"

#include "Sonorin/Shared/FileBounds.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fstream>
#include <sstream>

#include "Platform/Text/Trimming.h"
#include "Sonorin/Shared/StringUtils.h"

namespace sonorin::ttstext {

void forEachCharacter(std::string_view text, const std::function<void(std::size_t, std::size_t)>& body) {
    StringUtils::forEachGraphemeCluster(text, body);
}

std::vector<std::string_view> characters(std::string_view text) { return StringUtils::graphemeClusters(text); }

char32_t firstScalar(std::string_view text) {
    // Empty text has no scalar, so it gets the replacement character, like an ill-formed start.
    if (text.empty()) return 0xFFFD;
    std::size_t i = 0;
    UChar32 c;
    // U8_NEXT decodes one scalar from offset 0. It sets c negative when the leading bytes are
    // ill-formed or cut short, and the rest of the text is never read.
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Line breaks are not included: LF and CR are control characters, not space separators, and tab is
// the only one added by hand. U+00A0 and U+3000 count as blanks.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string_view trimBlanks(std::string_view text) { return platform::text::trimmed(text, isBlank); }

bool isNumberCharacter(std::string_view character) {
    // Any numeric type counts, so U+00BD and Roman numerals match as well as decimal digits.
    return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(character)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetterCharacter(std::string_view character) {
    return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(character)), UCHAR_ALPHABETIC);
}

std::optional<std::int64_t> parseInt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    // A lone sign has no digits and is rejected.
    if (i == text.size()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = INT64_MIN;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Rejects a step whose result would fall below kMin. For 9223372036854775808, the last
        // step starts at -922337203685477580 with d 8, and (kMin + 8) / 10 is that same value, so
        // the step lands exactly on kMin. With d 9 the bound is -922337203685477579, and the parse
        // fails.
        if (value < (kMin + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // kMin has no positive counterpart, so its digits without a minus sign do not fit.
        if (value == kMin) return std::nullopt;
        return -value;
    }
    return value;
}

std::string nfc(std::string_view text) {
    // ASCII is already normalised.
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // When the NFC instance cannot be had, the text is still round-tripped through UTF-16, so
    // ill-formed bytes become U+FFFD as they would after normalising.
    if (U_FAILURE(status)) {
        std::string out;
        source.toUTF8String(out);
        return out;
    }
    // If normalising fails, the next line falls back to the unnormalised source.
    const icu::UnicodeString normalised = normalizer->normalize(source, status);
    std::string out;
    (U_FAILURE(status) ? source : normalised).toUTF8String(out);
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), i, bytes.size(), c);
        // Stops at the first ill-formed sequence; empty input counts as valid.
        if (c < 0) return false;
    }
    return true;
}

std::string readFile(const std::filesystem::path& path) {
    try {
        return platform::readRegularFile(path, filebounds::speechResource);
    } catch (const platform::FileReadError& e) {
        // A missing file is reported as no_such_file_or_directory, whatever code the platform
        // gave. Every other failure keeps the platform's code (io_error when it has none) and puts
        // its reason in the message.
        if (e.kind() == platform::FileReadError::Kind::missing)
            throw std::filesystem::filesystem_error("cannot read file", path,
                                                    std::make_error_code(std::errc::no_such_file_or_directory));
        throw std::filesystem::filesystem_error("cannot read file: " + e.reason(), path,
                                                e.code() ? e.code() : std::make_error_code(std::errc::io_error));
    }
}

std::string readUtf8File(const std::filesystem::path& path) {
    std::string text = readFile(path);
    // The whole file is checked before it is returned, so callers never get partly valid text.
    if (!isValidUtf8(text)) {
        throw std::filesystem::filesystem_error("file is not valid UTF-8", path,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A to Z are left as they are, including every byte of a multi-byte UTF-8
        // sequence.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace sonorin::ttstext
