#include "app/app_delegate.h"

namespace quorvel {

void AppDelegate::applicationOpenURLs(const std::vector<Url>& urls) {
  for (const Url& url : urls) {
    // Documents are not ours to open: only an exact, case-sensitive "file"
    // scheme is dropped. A URL without a scheme still goes on.
    if (url.scheme() && *url.scheme() == "file") continue;
    handOffURL(url);
  }
}

}  // namespace quorvel
