#include "app/app_delegate.h"
#include "linux/files.h"
#include "platform/linux/linux_platform.h"

// Before anything else runs: a termination signal in the first moments of
// start-up must wait for the loop, which ends the process with status 0.
__attribute__((constructor(101))) static void blockSignalsAtStart() {
  quorvel::linux_platform::blockLoopSignals();
}

int main(int argc, char** argv) {
  quorvel::linux_platform::holdClosedStandardStreams();
  static quorvel::LinuxPlatform platform(
      quorvel::linux_platform::Surroundings::ofThisProcess());
  quorvel::installPlatform(&platform);
  const int status = platform.applicationMain(
      argc, argv, [] { return std::make_unique<quorvel::AppDelegate>(); });
  platform.exit(status);
}
