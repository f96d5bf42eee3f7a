/* Preloaded into a program under the fault sweep. Its constructor runs once
 * the loader has mapped and bound every library, before the program's own
 * constructors and main: the call below, which nothing else makes, marks in
 * a system call trace where the program's own calls begin. Failing the
 * loader's calls would only test the loader, and their number depends on
 * how many libraries this machine's build links. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

__attribute__((constructor)) static void markStartOfProgram(void) {
  /* A raw call, so that no wrapper of the C library turns it into another. */
  (void)syscall(SYS_faccessat, AT_FDCWD, "/quorvel-fault-sweep/main-starts", F_OK);
}
