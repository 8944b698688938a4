// What the targets whose readers take a path (not bytes) share: a private scratch folder
// for the process, the input written there as a file, and inputs split into parts.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// A folder of this process's own under the temporary folder, removed at exit.
inline const std::filesystem::path& scratchFolder() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            path = std::filesystem::temp_directory_path() / ("fuzz-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// Writes `bytes` to `name` in the scratch folder (replacing what was there) and returns its path.
inline std::filesystem::path writeScratch(const std::string& name, std::string_view bytes) {
    const auto path = scratchFolder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The input cut at zero bytes into at most `parts` pieces (the last keeps any further zeros);
// missing pieces are empty.
inline std::vector<std::string_view> splitInput(const std::uint8_t* data, std::size_t size, std::size_t parts) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        const auto cut = rest.find('\0');
        if (cut == std::string_view::npos) break;
        out.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    out.push_back(rest);
    out.resize(parts);
    return out;
}

}  // namespace fuzz
