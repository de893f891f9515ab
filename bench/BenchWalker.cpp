#include "BenchWalker.h"
namespace plenar::bench {
int runWalkerJob(const char *, const char *) { return 3; }
}
