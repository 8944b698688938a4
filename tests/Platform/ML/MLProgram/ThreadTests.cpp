// The threads of the runtime's kernels: OpenMP's waits in a program that links the
// runtime spin briefly and then sleep, rather than spin for long (libgomp fixes its spin
// count when it loads, so this holds only if the program was started with the passive
// policy and the short spin in force).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" void omp_display_env(int verbose);

namespace {

TEST(KernelThreads, OpenMpWaitsArePassiveFromTheStart) {
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    ASSERT_NE(policy, nullptr) << "the program was not restarted with a wait policy";
    testing::internal::CaptureStderr();
    omp_display_env(1);
    const std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("OMP_WAIT_POLICY = 'PASSIVE'"), std::string::npos) << shown;
    EXPECT_NE(shown.find("GOMP_SPINCOUNT = '3000'"), std::string::npos) << shown;
}

}  // namespace
