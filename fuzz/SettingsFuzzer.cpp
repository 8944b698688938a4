// libFuzzer target: the settings file as another process or an older version may have
// left it. Opening any bytes gives settings (a file that is not a JSON object is moved
// aside and read as empty; an entry that cannot be decoded reads as absent); every stored
// key then reads through each typed accessor, and a write leaves a file that reads back.
#include "FuzzFiles.h"
#include "Platform/Defaults/Defaults.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto folder = fuzz::scratchFolder() / "settings";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    const auto file = folder / "defaults.json";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The keys the file names, when it is an object; the accessors are asked for each.
    std::vector<std::string> keys;
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_object())
        for (const auto& item : json.items()) keys.push_back(item.key());
    platform::FileDefaults defaults(file);
    for (const auto& key : keys) {
        (void)defaults.object(key);
        (void)defaults.boolValue(key);
        (void)defaults.integer(key);
        (void)defaults.doubleValue(key);
        (void)defaults.string(key);
        (void)defaults.data(key);
        (void)defaults.stringList(key);
        (void)defaults.integerList(key);
    }
    defaults.setString("fuzz", "written");
    platform::FileDefaults again(file);
    if (again.string("fuzz") != "written") __builtin_trap();
    return 0;
}
