#pragma once

#include <cstring>
#include <string>

namespace quorvel {

// The system's own words for an errno value, safe on any thread.
inline std::string systemErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace quorvel
