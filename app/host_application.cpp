#include "app/app_delegate.h"

namespace quorvel {

Url AppDelegate::hostApplicationURL() const {
  // Path arithmetic only: the launcher sits in Host.app/Contents/Applications.
  // Each folder name is removed at most once, "Applications" before
  // "Contents", and nothing on disk is checked.
  Url url = platform().mainBundleURL().deletingLastPathComponent();
  if (url.lastPathComponent() == "Applications") url = url.deletingLastPathComponent();
  if (url.lastPathComponent() == "Contents") url = url.deletingLastPathComponent();
  return url;
}

}  // namespace quorvel
