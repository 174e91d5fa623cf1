// The SSE2 level: both channels of a frame in one register, up to four
// chains side by side.
#include "fast/kernel_loops.h"

#if defined(TORALUNE_WIDE_KERNELS)
using namespace kernel_detail;

template void kernel_detail::guessFrames<Kernels::sse2>(BlockWork<ClassicFilter>&);
template void kernel_detail::guessFrames<Kernels::sse2>(BlockWork<PreciseFilter>&);
template void kernel_detail::warmUpChains<Kernels::sse2>(BlockWork<ClassicFilter>&, std::size_t, std::size_t);
template void kernel_detail::warmUpChains<Kernels::sse2>(BlockWork<PreciseFilter>&, std::size_t, std::size_t);

const KernelTable SSE2_KERNELS = {Kernels::sse2, 4, OUTPUT_CHAINS, designKernels<Kernels::sse2, ClassicFilter>(),
                                  designKernels<Kernels::sse2, PreciseFilter>(), nullptr};
#endif
