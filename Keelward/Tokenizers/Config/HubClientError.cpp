/*
 * Builds HubClientError's what() from its kind and payload. Most kinds put a fixed phrase before
 * the payload, and jsonSerialization uses the payload as the whole message. authorizationRequired,
 * parse and unexpectedError ignore the payload.
 */
#include "Keelward/Tokenizers/Config/HubClientError.h"

namespace keelward {

namespace {

std::string describe(HubClientError::Kind kind, const std::string& payload) {
  using K = HubClientError::Kind;
  switch (kind) {
    case K::httpStatusCode: return "HTTP error with status code: " + payload;
    case K::jsonSerialization: return payload;
    case K::downloadError: return "Download failed: " + payload;
    case K::fileNotFound: return "File not found: " + payload;
    case K::networkError: return "Network error: " + payload;
    case K::resourceNotFound: return "Resource not found: " + payload;
    case K::configurationMissing: return "Required configuration file missing: " + payload;
    case K::fileSystemError: return "File system error: " + payload;
    case K::parseError: return "Parse error: " + payload;
    case K::authorizationRequired: return "Authentication required. Please provide a valid Hugging Face token.";
    case K::parse: return "Failed to parse server response.";
    case K::unexpectedError: return "An unexpected error occurred.";
  }
  // Reached only for a value outside the enumerators, which gives an empty what().
  return {};
}

} // namespace

HubClientError::HubClientError(Kind kind, std::string payload, std::string fileUrl)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)), fileUrl_(std::move(fileUrl)) {}

HubClientError::HubClientError(Kind kind, const std::exception& carried, std::exception_ptr cause)
    : HubClientError(kind, carried.what()) {
  cause_ = std::move(cause);
}

} // namespace keelward
