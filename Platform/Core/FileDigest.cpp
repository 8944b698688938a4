/*
 * Computes a file's SHA-256 by reading it in 1 MiB pieces into an OpenSSL digest context, then
 * writes the digest as lower-case hex. Open and read failures become FileDigestError.
 */
#include "Platform/Core/FileDigest.h"

#include "Platform/Core/RegularFile.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace platform {

std::string sha256OfFile(const std::filesystem::path& file) {
    // A FIFO or a device in the file's place is refused without waiting on it.
    RegularFile opened;
    try {
        opened = RegularFile::open(file);
    } catch (const FileReadError& e) {
        // Something other than a regular file is reported at the read stage, with the opener's
        // message as detail. Every other open failure keeps the opener's error code.
        if (e.kind() == FileReadError::Kind::notRegular)
            throw FileDigestError(FileDigestError::Stage::read, std::make_error_code(std::errc::invalid_argument), e.what());
        throw FileDigestError(FileDigestError::Stage::open, e.code());
    }
    const int fd = opened.fd();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    constexpr std::size_t pieceSize = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> piece(new unsigned char[pieceSize]);
    while (true) {
        const ssize_t n = ::read(fd, piece.get(), pieceSize);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried. Only a return of zero ends the loop, so a short read
            // never cuts the digest off early.
            if (errno == EINTR) continue;
            throw FileDigestError(FileDigestError::Stage::read, std::error_code(errno, std::generic_category()));
        }
        EVP_DigestUpdate(context.get(), piece.get(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first: byte 0x3f gives "3f", so the 32 bytes of a SHA-256 digest
        // give 64 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

}  // namespace platform
