#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel {

// The system's own words for an errno value, safe on any thread.
inline std::string systemErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// Makes the system call that `call` wraps again for as long as a signal
// interrupts it (-1 with EINTR): an interruption is no answer, and must not
// pass for a failure of the file or descriptor. Never for close(2), whose
// descriptor is gone even when it reports EINTR.
template <typename Call>
auto retryingInterrupted(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace quorvel
