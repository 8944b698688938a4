/*
 * Defines both errors' constructors: an environment error's what() is its kind's prefix followed
 * by the message, while message() keeps the message without the prefix. The general error's what()
 * is the message alone.
 */
#include "Keelward/Hub/HubErrors.h"

namespace keelward {

namespace {
std::string prefixFor(EnvironmentError::Kind kind) {
    switch (kind) {
        case EnvironmentError::Kind::invalidMetadataError: return "Invalid metadata: ";
        case EnvironmentError::Kind::offlineModeError: return "Offline mode error: ";
        case EnvironmentError::Kind::fileIntegrityError: return "File integrity check failed: ";
        case EnvironmentError::Kind::fileWriteError: return "Failed to write file: ";
    }
    return {};
}
}  // namespace

EnvironmentError::EnvironmentError(Kind kind, std::string message)
    : std::runtime_error(prefixFor(kind) + message), kind_(kind), message_(std::move(message)) {}

KeelwardError::KeelwardError(std::string message, Kind kind) : std::runtime_error(std::move(message)), kind_(kind) {}

}  // namespace keelward
