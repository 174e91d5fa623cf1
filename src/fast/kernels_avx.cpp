// The AVX level: two chains' frames in one register, a pair of chains in
// the steps of one, each frame's dither made on its own.
#include "fast/kernel_loops.h"

#if defined(TORALUNE_WIDE_KERNELS)
using namespace kernel_detail;

template void kernel_detail::guessFrames<Kernels::avx>(BlockWork<ClassicFilter>&);
template void kernel_detail::guessFrames<Kernels::avx>(BlockWork<PreciseFilter>&);
template void kernel_detail::warmUpChains<Kernels::avx>(BlockWork<ClassicFilter>&, std::size_t, std::size_t);
template void kernel_detail::warmUpChains<Kernels::avx>(BlockWork<PreciseFilter>&, std::size_t, std::size_t);

const KernelTable AVX_KERNELS = {Kernels::avx, 2, 4, designKernels<Kernels::avx, ClassicFilter>(),
                                 designKernels<Kernels::avx, PreciseFilter>(), nullptr};
#endif
