#pragma once

#include <stdexcept>
#include <string>

namespace keelward {

// The model hub client's error, whose what() is the fixed sentence. Declared beside the
// configuration value because reading a configuration file raises it; the hub client
// raises the same type.
class HubClientError : public std::runtime_error {
public:
  enum class Kind {
    httpStatusCode,
    jsonSerialization,
    downloadError,
    fileNotFound,
    networkError,
    resourceNotFound,
    configurationMissing,
    fileSystemError,
    parseError,
    authorizationRequired,
    parse,
    unexpectedError,
  };

  // The payload: the status in decimal, the text, the message (jsonSerialization), or the
  // description of the error carried (networkError, fileSystemError).
  HubClientError(Kind kind, std::string payload = {}, std::string fileUrl = {});

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  const std::string& fileUrl() const { return fileUrl_; }

private:
  Kind kind_;
  std::string payload_;
  std::string fileUrl_;
};

} // namespace keelward
