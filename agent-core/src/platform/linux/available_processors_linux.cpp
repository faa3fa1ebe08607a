#include <halvaro/platform/available_processors.hpp>

#include <memory>
#include <sched.h>

namespace halvaro::platform {
namespace {

struct CpuSetFree {
    void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

} // namespace

// The affinity mask, not the machine's count: a process confined to some processors (a container's CPU
// set, taskset) may use only those.
std::size_t available_processors() {
    // A mask larger than the kernel's is fine; a smaller one fails with EINVAL, so grow until it fits.
    for (int count = 1024; count <= (1 << 16); count *= 2) {
        const std::size_t size = CPU_ALLOC_SIZE(count);
        const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(count));
        if (!set) {
            return 0;
        }
        CPU_ZERO_S(size, set.get());
        if (sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
        }
    }
    return 0;
}

} // namespace halvaro::platform
