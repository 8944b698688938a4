// read_state and write_state: the state buffers a caller passes to each run. They run at
// every prediction, in program order relative to each other.
#include "Platform/ML/MLProgram/OpRegistry.h"
#include "Platform/ML/MLProgram/Ops/Common.h"
#include "Platform/ML/MLProgram/OpFamilies.h"

namespace platform::ml::mlprogram {

void registerStateOps(OpRegistry& r) {
    OpDefinition read;
    read.sinceOpset = 18;
    read.foldable = false;
    read.infer = [](OpContext& c) {
        const Tensor& s = c.in("input");
        c.setOutput(0, s.dtype, s.shape);
    };
    read.run = [](OpContext& c) { ops::copyElements(c.in("input"), c.out()); };
    r.add("read_state", std::move(read));

    OpDefinition write;
    write.sinceOpset = 18;
    write.foldable = false;
    write.infer = [](OpContext& c) {
        const Tensor& s = c.in("input");
        const Tensor& data = c.in("data");
        if (data.shape != s.shape || storageOf(data.dtype) != storageOf(s.dtype))
            c.fail("data " + describe(data.shape) + " does not fit the state " + describe(s.shape));
        if (c.outputCount() != 0) c.fail("has no results");
    };
    write.run = [](OpContext& c) { ops::copyElements(c.in("data"), c.in("input")); };
    r.add("write_state", std::move(write));
}

}  // namespace platform::ml::mlprogram
