/*
 * Writes one profiling line to standard error with raw write calls, looping until every byte is
 * out.
 */
#include "Sonorin/Diarization/Offline/OfflineUtilities.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sonorin {

void writeProfilingLine(std::string_view message, const AppLogger& fallback) {
    std::string line = "[Profiling] ";
    line.append(message);
    line.push_back('\n');
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        // An interrupted write is retried; any other failure, or a write of zero bytes, stops the
        // loop with a warning.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fallback.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace sonorin
