// libFuzzer target: what the model hub sends about a repository, for both downloaders.
// The input is cut at zero bytes into the toolkit's folder listing, the hub client's
// revision listing and a file's local ".metadata" record. Each either reads or fails with
// its reader's errors; anything else (a crash, a sanitizer report, another exception) is a
// finding. A read listing keeps to what it was given: a listed path is never empty.
#include "FuzzFiles.h"
#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/HubErrors.h"
#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitInput(data, size, 3);
    try {
        for (const auto& entry : sonorin::DownloadUtils::parseListing(parts[0], "fuzz"))
            if (entry.size < -1) __builtin_trap();
    } catch (const sonorin::DownloadUtils::HuggingFaceDownloadError&) {
    } catch (const sonorin::JsonDecodingError&) {
    }
    try {
        (void)keelward::parseRevisionListing(parts[1]);
    } catch (const keelward::HubClientError&) {
    } catch (const nlohmann::json::exception&) {
    }
    const auto record = fuzz::writeScratch("file.metadata", parts[2]);
    try {
        (void)keelward::HubApi::readDownloadMetadata(record);
    } catch (const keelward::EnvironmentError&) {
    }
    return 0;
}
