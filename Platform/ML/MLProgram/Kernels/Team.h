#pragma once
// The threads that share a kernel's work. The members wait for work asleep: OpenMP's
// workers (libgomp, which Debian's oneDNN is built on) spin on their cores for some
// milliseconds after every parallel region, and the policy that stops it can only be
// given in the environment before the process starts. On a busy machine those spinning
// workers cost a prediction more than the team saves, so the kernels run the library
// one thread per member and share the work out themselves.
#include <functional>

namespace platform::ml::mlprogram::kernels {

// Runs part(0) ... part(parts - 1) on `threads` threads at most: the calling thread and
// members of the process-wide team, each taking the next part not yet taken (so that a
// member the system holds back delays the others little). Returns when all have ended;
// the first exception a part throws is thrown here once every part has ended. A caller
// waiting for its members runs waiting work of any caller meanwhile, so callers on
// several threads never wait for each other in a circle.
void runParts(int parts, int threads, const std::function<void(int part)>& part);

}  // namespace platform::ml::mlprogram::kernels
