/*
 * Keeps a chain of cancellation scopes for each thread and merges stop tokens. Each scope links to
 * the scope that was innermost when it was made and combines its own token with that scope's
 * token. current() therefore returns a token that is requested when any scope in the chain is.
 */
#include "Platform/ML/PredictionCancellation.h"

namespace platform::ml {

namespace {
thread_local const PredictionCancellationScope* innermost = nullptr;
}  // namespace

MergedCancellation::MergedCancellation(const std::stop_token& a, const std::stop_token& b) {
    // If either token can never be requested, the other one is used unchanged, and no source or
    // callbacks are created.
    if (!a.stop_possible() || !b.stop_possible()) {
        token = a.stop_possible() ? a : b;
        return;
    }
    source_.emplace();
    token = source_->get_token();
    std::stop_source& source = *source_;
    fromA_.emplace(a, std::function<void()>([&source] { source.request_stop(); }));
    fromB_.emplace(b, std::function<void()>([&source] { source.request_stop(); }));
}

PredictionCancellationScope::PredictionCancellationScope(std::stop_token token) : previous_(innermost) {
    const std::stop_token outer = previous_ ? previous_->token_ : std::stop_token();
    if (!outer.stop_possible() || !token.stop_possible()) {
        token_ = token.stop_possible() ? std::move(token) : outer;
    } else {
        merged_.emplace();
        token_ = merged_->get_token();
        std::stop_source& source = *merged_;
        fromOuter_.emplace(outer, std::function<void()>([&source] { source.request_stop(); }));
        fromOwn_.emplace(token, std::function<void()>([&source] { source.request_stop(); }));
    }
    innermost = this;
}

// The scopes on a thread must end in the reverse order of their creation, because this puts back
// whichever scope was innermost before.
PredictionCancellationScope::~PredictionCancellationScope() { innermost = previous_; }

std::stop_token PredictionCancellationScope::current() { return innermost ? innermost->token_ : std::stop_token(); }

}  // namespace platform::ml
