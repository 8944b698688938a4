#include "Sonorin/Shared/AssetDownloader.h"

#include <fstream>
#include <random>

#include "Platform/Core/Paths.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin::AssetDownloader {

namespace fs = std::filesystem;

namespace {
fs::path siblingTemporary(const fs::path& destination) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name = ".";
    name += destination.filename().string();
    name += ".tmp-";
    name += std::to_string(rng());
    return destination.parent_path() / name;
}
}  // namespace

namespace {
// Most bytes of an asset read into memory: a hub that sends more is refused
// (platform::HttpError tooLarge) instead of filling memory.
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{256} << 20;

std::string unexpectedResponse(const std::string& description, int statusCode) {
    std::string s = "Unexpected response (status ";
    s += std::to_string(statusCode);
    s += ") while downloading ";
    s += description;
    return s;
}
}  // namespace

Error::Error(std::string description, int statusCode)
    : std::runtime_error(unexpectedResponse(description, statusCode)),
      description_(std::move(description)),
      statusCode_(statusCode) {}

Error Error::invalidResponse(std::string description, int statusCode) { return Error(std::move(description), statusCode); }

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    const fs::path temporary = siblingTemporary(destination);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(temporary, ec);
            throw fs::filesystem_error("Cannot write asset", temporary, std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("Cannot move asset into place", temporary, destination, ec);
    }
}

void defaultFileMover(const fs::path& temporaryFile, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec))) fs::remove(destination);
    fs::rename(temporaryFile, destination, ec);
    if (ec == std::errc::cross_device_link) {
        // Another file system: copy, then remove the temporary file.
        fs::copy_file(temporaryFile, destination);
        fs::remove(temporaryFile);
    } else if (ec) {
        throw fs::filesystem_error("Cannot move asset into place", temporaryFile, destination, ec);
    }
}

fs::path ensure(const Descriptor& d, platform::HttpSession& session, const AppLogger& logger) {
    std::error_code ec;
    if (d.skipIfExists && fs::exists(d.destinationURL, ec)) return d.destinationURL;
    if (d.destinationURL.has_parent_path()) fs::create_directories(d.destinationURL.parent_path());
    logger.info("Downloading " + d.description + "\u2026");
    platform::HttpRequest request;
    request.url = d.remoteURL;
    if (d.transferMode.kind == TransferMode::Kind::data) {
        request.maxBodyBytes = kMaxDataBytes;
        platform::HttpResponse r = session.send(request);
        if (!r.isSuccess()) throw Error::invalidResponse(d.description, r.status);
        // A descriptor without an operation of its own stores the asset the default way,
        // rather than reporting an asset cached that was never written.
        const DataWriter& write = d.transferMode.writer ? d.transferMode.writer : DataWriter(defaultDataWriter);
        write(r.body, d.destinationURL);
    } else {
        const fs::path temporary = platform::paths::temporary() / ("sonorin-asset-" + std::to_string(std::random_device{}()));
        platform::HttpResponse r = session.download(request, temporary);
        if (!r.isSuccess()) throw Error::invalidResponse(d.description, r.status);
        try {
            if (d.transferMode.mover)
                d.transferMode.mover(temporary, d.destinationURL);
            else
                defaultFileMover(temporary, d.destinationURL);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
    logger.info("Cached " + d.description + " at " + d.destinationURL.string());
    return d.destinationURL;
}

std::string fetchData(const std::string& url, const std::string& description, platform::HttpSession& session,
                      const AppLogger& logger) {
    logger.debug("Fetching " + description + " from " + url);
    platform::HttpRequest request;
    request.url = url;
    request.maxBodyBytes = kMaxDataBytes;
    platform::HttpResponse r = session.send(request);
    if (!r.isSuccess()) throw Error::invalidResponse(description, r.status);
    return r.body;
}

}  // namespace sonorin::AssetDownloader
