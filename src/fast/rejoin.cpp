// The rejoin's functions for both designs, compiled once (rejoin.h declares
// them extern for every file that includes it).
#include "fast/rejoin.h"

template void filterFromGuess(BlockWork<ClassicFilter>&, const FilterState<ClassicFilter>*,
                              const FilterState<ClassicFilter>*, std::size_t);
template void filterFromGuess(BlockWork<PreciseFilter>&, const FilterState<PreciseFilter>*,
                              const FilterState<PreciseFilter>*, std::size_t);
template void rejoin(BlockWork<ClassicFilter>&, FilterState<ClassicFilter>&);
template void rejoin(BlockWork<PreciseFilter>&, FilterState<PreciseFilter>&);
template std::size_t trueChainStarts(const BlockWork<ClassicFilter>&, const FilterState<ClassicFilter>&,
                                     FilterState<ClassicFilter>[MAX_CHAINS]);
template std::size_t trueChainStarts(const BlockWork<PreciseFilter>&, const FilterState<PreciseFilter>&,
                                     FilterState<PreciseFilter>[MAX_CHAINS]);
template void keepMaxima(const BlockWork<ClassicFilter>&, OutputMaxima&);
template void keepMaxima(const BlockWork<PreciseFilter>&, OutputMaxima&);
template void keepPeaks(const BlockWork<ClassicFilter>&, Peaks&);
template void keepPeaks(const BlockWork<PreciseFilter>&, Peaks&);
