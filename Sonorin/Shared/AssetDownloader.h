#pragma once
// Single non-model assets (lexicons and the like) fetched to a local file or into
// memory, through a session the caller supplies.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Net/HttpSession.h"

namespace sonorin {

class AppLogger;

namespace AssetDownloader {

// Stores the fetched bytes at the destination.
using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
// Moves the downloaded temporary file to the destination.
using FileMover = std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

// An empty operation stands for the default one (defaultDataWriter, defaultFileMover).
struct TransferMode {
    enum class Kind { data, file };
    Kind kind = Kind::data;
    DataWriter writer;
    FileMover mover;

    static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
    static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
};

struct Descriptor {
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = true;
    TransferMode transferMode = TransferMode::data({});
};

class Error : public std::runtime_error {
public:
    enum class Kind { invalidResponse };
    // "Unexpected response (status " + statusCode + ") while downloading " + description
    static Error invalidResponse(std::string description, int statusCode);
    Kind kind() const { return Kind::invalidResponse; }
    const std::string& description() const { return description_; }
    int statusCode() const { return statusCode_; }

private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
};

// Writes the bytes atomically: to a temporary file in the destination's folder ("." +
// the destination's name + ".tmp-" + digits, locked while it is written, removed on any
// failure), renamed over it. What interrupted writes left in the folder goes first.
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);

// Removes from `folder` the temporary files of writes that a killed process left (those
// named as defaultDataWriter names them that no live write holds); returns them. A
// missing folder and unreadable entries are passed over. The second form logs each at
// info level ("Removed what an interrupted download left: " + path).
std::vector<std::filesystem::path> removeAbandonedTemporaryFiles(const std::filesystem::path& folder);
void removeAbandonedTemporaryFiles(const std::filesystem::path& folder, const AppLogger& logger);
// Removes a file at the destination, then moves the temporary file there.
void defaultFileMover(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination);

// Fetches the asset unless it is present and skipIfExists is set; returns the destination.
// What interrupted writes left beside the destination is removed before the fetch.
std::filesystem::path ensure(const Descriptor& descriptor, platform::HttpSession& session, const AppLogger& logger);
// The body of a 2xx answer.
std::string fetchData(const std::string& url, const std::string& description, platform::HttpSession& session,
                      const AppLogger& logger);

}  // namespace AssetDownloader

}  // namespace sonorin
