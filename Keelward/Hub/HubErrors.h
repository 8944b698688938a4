#pragma once
// The hub client's environment errors and the core module's general error. The request
// errors are HubClientError (Keelward/Tokenizers/Config/HubClientError.h).
#include <stdexcept>
#include <string>

#include "Keelward/Tokenizers/Config/HubClientError.h"

namespace keelward {

// what(): the case's prefix followed by the message.
class EnvironmentError : public std::runtime_error {
public:
    enum class Kind { invalidMetadataError, offlineModeError, fileIntegrityError, fileWriteError };
    EnvironmentError(Kind kind, std::string message);
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// what(): the message alone.
class KeelwardError : public std::runtime_error {
public:
    enum class Kind { invalidConfiguration };
    explicit KeelwardError(std::string message, Kind kind = Kind::invalidConfiguration);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

}  // namespace keelward
