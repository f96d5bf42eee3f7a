#include "app/app_delegate.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  static quorvel::LinuxPlatform platform;
  quorvel::installPlatform(&platform);
  const int status = platform.applicationMain(
      argc, argv, [] { return std::make_unique<quorvel::AppDelegate>(); });
  platform.exit(status);
}
