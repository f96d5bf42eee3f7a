// A tiny application for tests: it leaves a receipt, "<pid>" and then one
// line per argument, in $QUORVEL_TEST_RECEIPTS/<program name>.<pid>, and
// stays running until killed when $QUORVEL_TEST_STAY is set.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* folder = std::getenv("QUORVEL_TEST_RECEIPTS");
  if (folder != nullptr) {
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    const std::string path = std::string(folder) + "/" + name + "." + std::to_string(getpid());
    {
      std::ofstream out(path + ".tmp");
      out << getpid() << "\n";
      for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
  if (std::getenv("QUORVEL_TEST_STAY") != nullptr) {
    for (;;) pause();
  }
  return 0;
}
