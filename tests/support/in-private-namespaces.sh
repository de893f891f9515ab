#!/bin/sh
# Runs a test program in PID and mount namespaces of its own (as root; others
# run it as it is, and its cases that need root skip). Every daemon it starts
# (smbd, dbus-daemon, gvfs) dies with it and every mount it makes (gvfs's
# FUSE folder, loop images, its network namespaces' names under /run/netns)
# goes with its mount namespace, however it ends: a crash, a failed assertion
# or ctest's time-out. Listing the tests needs none.
case " $* " in
*" --gtest_list_tests"*) exec "$@" ;;
esac
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
  exec "$@"
fi
exec unshare --pid --fork --kill-child --mount --mount-proc --propagation private -- \
  sh -c 'mkdir -p /run/netns && mount -t tmpfs -o mode=755 plenar-netns /run/netns && exec "$@"' sh "$@"
