#pragma once
// The SHA-256 of bytes in lower-case hex, as a hub names its files' contents (the test
// program links OpenSSL's crypto library through the code it tests).
#include <openssl/evp.h>

#include <string>

namespace testsupport {

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace testsupport
