// Preloaded (LD_PRELOAD) into a daemon by bench_big_requests, for runs of the
// same program without its trims: malloc_trim gives nothing back.
#include <cstddef>

extern "C" int malloc_trim(std::size_t /*pad*/) { return 0; }
