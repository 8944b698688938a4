#pragma once
// FFTW plans of real-input transforms, one per length, shared by the process. Plans are
// made under a lock (FFTW's planner is not thread-safe) and kept until the process ends;
// run them with fftwf_execute_dft_r2c on buffers from fftwf_alloc_real/_complex, from
// any thread.
#include <fftw3.h>

namespace sonorin {

fftwf_plan cachedRealFftPlan(int n);

}  // namespace sonorin
