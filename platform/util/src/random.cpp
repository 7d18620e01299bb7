#include <cv/util/random.hpp>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace cv::util {

namespace {

void fill(void* out, std::size_t count) {
  auto* p = static_cast<unsigned char*>(out);
  while (count > 0) {
    ssize_t n = ::getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a working CSPRNG no key, id or nonce can be trusted; there is no safe way on.
      std::abort();
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint64_t random_u64() {
  std::uint64_t v;
  fill(&v, sizeof v);
  return v;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  fill(out.data(), count);
  return out;
}

}  // namespace cv::util
