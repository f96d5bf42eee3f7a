/* The target application of the benchmarks: it ends at once, or, with
 * QUORVEL_BENCH_STAY set, stays until it is killed (a running application). */
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  if (getenv("QUORVEL_BENCH_STAY") != NULL) {
    for (;;) pause();
  }
  return 0;
}
