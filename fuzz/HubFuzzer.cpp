// libFuzzer target: what the model hub sends about a repository, for both downloaders.
// The input is cut at zero bytes into the toolkit's folder listing, the hub client's
// revision listing and a file's local ".metadata" record. Each either reads or fails with
// its reader's errors; anything else (a crash, a sanitizer report, another exception, a
// listing costing memory past the run's limit) is a finding. A digest read from a listing
// is always 64 lower-case hex digits. Its inputs reach 1 MiB (fuzz/hub.max_len), past the
// listings' item bound; the seeds hold a listing at that bound and one nested past its
// depth bound.
#include "FuzzFiles.h"
#include "Keelward/Hub/HubApi.h"
#include "Keelward/Hub/HubErrors.h"
#include "Keelward/Tokenizers/Config/HubClientError.h"
#include "Sonorin/Shared/AsrTypes.h"
#include "Sonorin/Shared/DownloadUtils.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool isDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::splitInput(data, size, 3);
    try {
        for (const auto& entry : sonorin::DownloadUtils::parseListing(parts[0], "fuzz"))
            if (entry.sha256 && !isDigest(*entry.sha256)) __builtin_trap();
    } catch (const sonorin::DownloadUtils::HuggingFaceDownloadError&) {
    } catch (const sonorin::JsonDecodingError&) {
    }
    try {
        for (const auto& file : keelward::parseRevisionListing(parts[1]))
            if (file.sha256 && !isDigest(*file.sha256)) __builtin_trap();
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
