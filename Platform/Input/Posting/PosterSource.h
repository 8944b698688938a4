#pragma once
// The event source of a poster of this folder (internal): it makes the key events the
// poster can send and hands them back to it, tagged with the source's user data.
#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Log/Log.h"

namespace platform {

// The posters' log category.
inline Logger keyPostingLogger() { return Logger(appIdentity().identifier, "KeyPosting"); }

template <class Poster>
class PosterSource final : public EventSource {
public:
    // `canPost` tells whether the poster has a key for a virtual key code.
    PosterSource(std::shared_ptr<Poster> poster, std::int64_t userData, bool (*canPost)(std::uint16_t))
        : poster_(std::move(poster)), userData_(userData), canPost_(canPost) {}

    std::optional<SyntheticKeyEvent> keyboardEvent(std::uint16_t virtualKey, bool keyDown) override {
        if (!canPost_(virtualKey)) return std::nullopt;
        SyntheticKeyEvent e;
        e.virtualKey = virtualKey;
        e.keyDown = keyDown;
        e.sourceUserData = userData_;
        return e;
    }

    bool post(const SyntheticKeyEvent& event) override { return poster_->post(event); }

private:
    std::shared_ptr<Poster> poster_;
    std::int64_t userData_;
    bool (*canPost_)(std::uint16_t);
};

}  // namespace platform
