// The AVX-512 level: AVX2's, with the dither made in 512-bit lanes, and the
// precise design's kernels compiled for AVX-512, four chains in one 512-bit
// register (the
// classic design's chains fit AVX's 16 registers, and keep AVX's code).
#include "fast/kernel_loops.h"

#if defined(TORALUNE_WIDE_KERNELS)
using namespace kernel_detail;

template void kernel_detail::guessFrames<Kernels::avx512>(BlockWork<ClassicFilter>&);
template void kernel_detail::guessFrames<Kernels::avx512>(BlockWork<PreciseFilter>&);
template void kernel_detail::warmUpChains<Kernels::avx512>(BlockWork<ClassicFilter>&, std::size_t, std::size_t);
template void kernel_detail::warmUpChains<Kernels::avx512>(BlockWork<PreciseFilter>&, std::size_t, std::size_t);

namespace {
void ditherLanesAvx512(std::uint64_t first, std::uint64_t second, double* lanes) {
    ditherQuadsAvx512(first, second, reinterpret_cast<Quad*>(lanes));
}
} // namespace

const KernelTable AVX512_KERNELS = {Kernels::avx512, 2, 4, designKernels<Kernels::avx512, ClassicFilter>(),
                                    designKernels<Kernels::avx512, PreciseFilter>(), &ditherLanesAvx512};
#endif
