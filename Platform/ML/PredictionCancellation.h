#pragma once
// The cancellation of the work a thread does for someone: while a scope lives, every
// model prediction made on its thread ends (with a ModelError) once the scope's token is
// requested, as if the token were in the prediction's options. A recogniser or
// synthesiser opens one around its work with its stop token, so that its stop reaches
// every prediction it makes, however deep. Scopes nest: an inner scope adds its token
// to the outer ones.
#include <functional>
#include <optional>
#include <stop_token>

namespace platform::ml {

class PredictionCancellationScope {
public:
    explicit PredictionCancellationScope(std::stop_token token);
    ~PredictionCancellationScope();
    PredictionCancellationScope(const PredictionCancellationScope&) = delete;
    PredictionCancellationScope& operator=(const PredictionCancellationScope&) = delete;

    // The token of the innermost scope of this thread (requested when any scope's token
    // is); a token that can never be requested without a scope.
    static std::stop_token current();

private:
    std::stop_token token_;  // this scope's and the outer ones'
    std::optional<std::stop_source> merged_;
    std::optional<std::stop_callback<std::function<void()>>> fromOuter_, fromOwn_;
    const PredictionCancellationScope* previous_;
};

// A token requested when either `a` or `b` is; `source` and the callbacks hold the
// merge while the token is in use.
struct MergedCancellation {
    MergedCancellation(const std::stop_token& a, const std::stop_token& b);
    MergedCancellation(const MergedCancellation&) = delete;
    MergedCancellation& operator=(const MergedCancellation&) = delete;
    std::stop_token token;

private:
    std::optional<std::stop_source> source_;
    std::optional<std::stop_callback<std::function<void()>>> fromA_, fromB_;
};

}  // namespace platform::ml
