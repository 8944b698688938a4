#pragma once
// Settings held in memory only, with the readings and change signal of the stored ones.
#include <memory>
#include <optional>
#include <string>

#include "Platform/Defaults/Defaults.h"

namespace platform {

class MemoryDefaults final : public Defaults {
public:
    MemoryDefaults();
    ~MemoryDefaults() override;
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
