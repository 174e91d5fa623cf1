// The AVX2 level: AVX's, with an interval's dither made four frames'
// generators at a time in 256-bit integer lanes.
#include "fast/kernel_loops.h"

#if defined(TORALUNE_WIDE_KERNELS)
using namespace kernel_detail;

template void kernel_detail::guessFrames<Kernels::avx2>(BlockWork<ClassicFilter>&);
template void kernel_detail::guessFrames<Kernels::avx2>(BlockWork<PreciseFilter>&);
template void kernel_detail::warmUpChains<Kernels::avx2>(BlockWork<ClassicFilter>&, std::size_t, std::size_t);
template void kernel_detail::warmUpChains<Kernels::avx2>(BlockWork<PreciseFilter>&, std::size_t, std::size_t);

namespace {
void ditherLanesAvx2(std::uint64_t first, std::uint64_t second, double* lanes) {
    ditherQuads(first, second, reinterpret_cast<Quad*>(lanes));
}
} // namespace

const KernelTable AVX2_KERNELS = {Kernels::avx2, 2, 4, designKernels<Kernels::avx2, ClassicFilter>(),
                                  designKernels<Kernels::avx2, PreciseFilter>(), &ditherLanesAvx2};
#endif
