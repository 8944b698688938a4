#pragma once

#include <exception>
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
  // A case that carries another error (networkError): its description is the payload and
  // the error itself stays reachable through cause().
  HubClientError(Kind kind, const std::exception& carried, std::exception_ptr cause);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  const std::string& fileUrl() const { return fileUrl_; }
  // The carried error as raised, or null.
  const std::exception_ptr& cause() const { return cause_; }

private:
  Kind kind_;
  std::string payload_;
  std::string fileUrl_;
  std::exception_ptr cause_;
};

} // namespace keelward
