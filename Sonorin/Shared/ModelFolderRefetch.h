#pragma once
// Loading a model folder that a hub download fills. A download cut short can leave a folder
// that looks complete (every bundle's folder is there) while files inside it are missing,
// and every later load would fail on them. So when the load fails, the folder is fetched
// once more (the download keeps the files already there and brings the missing ones) and
// loaded once more; the second failure is the caller's. Offline, the first error stands.
#include <exception>
#include <string>
#include <utility>

#include "Sonorin/Shared/AppLogger.h"
#include "Sonorin/Shared/DownloadUtils.h"

namespace sonorin {

template <class Load, class Fetch>
decltype(auto) loadRefetchingOnce(const AppLogger& logger, Load&& load, Fetch&& fetch) {
    try {
        return load();
    } catch (const std::exception& e) {
        if (DownloadUtils::enforceOffline()) throw;
        logger.warning(std::string("Loading the downloaded models failed (") + e.what() +
                       "); fetching missing files and loading again");
    }
    std::forward<Fetch>(fetch)();
    return std::forward<Load>(load)();
}

}  // namespace sonorin
