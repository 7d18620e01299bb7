#include <cv/gateway/api/memory_policy.hpp>

#include <malloc.h>

namespace cv::api {

// Messages of a megabyte or more pass through a gateway whole (read, parsed, written). Served from freshly
// mapped memory each time, every page of every copy faults in anew, which costs more than the copies; keep
// such blocks in the heap and let it hold on to freed memory for the next message. The trim threshold
// bounds what a heap keeps free: the heaps of other threads than the main one are given back only through
// it (malloc_trim leaves their free end alone), so above 64 MB, their largest size, a catalogue listing's
// tens of megabytes would stay with the process for good.
void set_memory_policy() {
  (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

}  // namespace cv::api
