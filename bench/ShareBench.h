#pragma once
// The copy benchmark with its source on an SMB share: a real smbd serving the
// generated backup volume inside a network namespace of the run's own,
// mounted the way the application mounts it (the kernel's client when the
// process may mount and the kernel has one, else the desktop's through a gvfs
// session of the run's own). Times the copy engine against rsync -rt over the
// same mount and against smbclient's recursive get of the share: the first
// copy, and the second run over the unchanged share, where every look-up is
// a round trip (smbclient has no such run).
#include <string>

namespace plenar::bench {

// Runs the benchmark on PID and mount namespaces of its own: every daemon and
// mount of the run goes with them, however it ends. Re-executes this program
// under unshare(1) when not there yet; true when it did not (go on then).
bool enterPrivateNamespaces(int argc, char **argv);

// source: the generated volume; dir: where the copies go; each run repeat
// times. 0 when every tool succeeded.
int runShareBench(const std::string &self, const std::string &source, const std::string &dir, int repeat);

} // namespace plenar::bench
