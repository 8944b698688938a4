/*
 * Gives WhisperError a description that writes its message to the error log on every call before
 * returning it, and makes the three stage signposters, each built once on first call as a
 * function-local static and handed out by reference.
 */
#include "Tessaro/Transcription/WhisperError.h"

#include "Keelward/Hub/Logging.h"

namespace tessaro {

std::string WhisperError::description() const {
    keelward::Logging::error(message_);
    return message_;
}

namespace Signposts {
const platform::Signposter& transcribeTask() {
    static const platform::Signposter s(platform::Logger("com.quorvel.tessaro", "TranscribeTask"));
    return s;
}
const platform::Signposter& audioEncoding() {
    static const platform::Signposter s(platform::Logger("com.quorvel.tessaro", "AudioEncoding"));
    return s;
}
const platform::Signposter& featureExtractor() {
    static const platform::Signposter s(platform::Logger("com.quorvel.tessaro", "FeatureExtractor"));
    return s;
}
}  // namespace Signposts

}  // namespace tessaro
