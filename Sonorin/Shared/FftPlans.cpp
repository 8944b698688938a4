#include "Sonorin/Shared/FftPlans.h"

#include <map>
#include <mutex>

namespace sonorin {

namespace {

// FFTW's planner is not thread-safe; plans are made once per length, under this lock,
// and executed (thread-safely) with the new-array interface on FFTW-aligned buffers.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

// Plans live until the process ends.
struct PlanCache {
    std::map<int, fftwf_plan> plans;
    ~PlanCache() {
        for (auto& [n, plan] : plans) fftwf_destroy_plan(plan);
    }
};

}  // namespace

fftwf_plan cachedRealFftPlan(int n) {
    std::lock_guard lock(plannerMutex());
    static PlanCache cache;
    auto it = cache.plans.find(n);
    if (it != cache.plans.end()) return it->second;
    float* in = fftwf_alloc_real(static_cast<std::size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    fftwf_free(in);
    fftwf_free(out);
    cache.plans.emplace(n, plan);
    return plan;
}

}  // namespace sonorin
