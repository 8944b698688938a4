#pragma once
// Cooperative cancellation: a source requests it, tokens observe it. A thin layer over
// std::stop_source / std::stop_token, so that a token can also be handed to blocking
// toolkit code that checks a std::stop_token before each model prediction.
#include <stop_token>
#include <utility>

namespace platform {

class CancellationToken {
public:
    // A token that is never cancelled.
    CancellationToken() = default;
    explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

    bool isCancelled() const noexcept { return token_.stop_requested(); }
    // False for a default token: nothing can ever cancel it.
    bool canBeCancelled() const noexcept { return token_.stop_possible(); }
    const std::stop_token& stopToken() const noexcept { return token_; }

private:
    std::stop_token token_;
};

class CancellationSource {
public:
    CancellationSource() = default;

    CancellationToken token() const noexcept { return CancellationToken(source_.get_token()); }
    // Requests cancellation. Returns true for the call that made the request.
    // Callbacks waiting on the token (pending sleeps) run on the calling thread.
    bool cancel() noexcept { return source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

}  // namespace platform
