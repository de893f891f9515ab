#pragma once
namespace plenar::bench {
// Runs one copy job from src into dst on the calling process; 0 on success.
int runWalkerJob(const char *src, const char *dst);
}
