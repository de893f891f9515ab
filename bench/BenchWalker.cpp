/*
 * Bridges the benchmark to the copy engine: it fills in two sides with fixed identities, starts
 * one Walker and turns its final status into an exit code.
 */
#include "BenchWalker.h"

#include "engine/Walker.h"
#include "platform/core/Error.h"

#include <cstdio>

namespace plenar::bench {

int runWalkerJob(const char *src, const char *dst)
{
    WalkerSide s, d;
    s.rootPath = src;
    s.identity = QStringLiteral("bench:Backups");
    s.displayName = QStringLiteral("Backups");
    d.rootPath = dst;
    d.identity = QStringLiteral("bench-destination");
    d.displayName = QStringLiteral("Destination");
    Walker walker;
    if (walker.syncTM(s, d, dst, true, true, false, std::nullopt))
        walker.waitUntilFinished();
    // A start that syncTM() turned down skips the wait and is judged here as well.
    if (walker.status() != WalkerStatusSuccessful) {
        std::fprintf(stderr, "walker: status %d: %s\n", walker.status(),
                     qPrintable(walker.getError().fullDescription()));
        return 1;
    }
    return 0;
}

} // namespace plenar::bench
