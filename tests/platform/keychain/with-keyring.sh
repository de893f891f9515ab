#!/bin/sh
# Runs a test program inside a D-Bus session of its own with a new, unlocked
# keyring in a temporary home, so tests never touch the user's keyring and can
# run side by side. Listing the tests needs no keyring. The keyring daemon
# leaves with the session bus.
case " $* " in
*" --gtest_list_tests"*) exec "$@" ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/plenar-keyring-XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
# A time-out's signal still removes the folder.
trap 'exit 143' TERM
trap 'exit 130' INT HUP
mkdir -m 700 "$tmp/run" "$tmp/data" "$tmp/config"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
# Not empty: with an empty password the daemon would try to prompt for one.
export PLENAR_TEST_KEYRING_PASSWORD="plenar-test-keyring"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- sh -c '
printf %s "$PLENAR_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 3
# Wait until the daemon owns its name: a call made earlier would have the bus
# start a second, locked daemon.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
  i=$((i + 1))
  [ $i -lt 200 ] || { echo "with-keyring.sh: the keyring daemon did not start" >&2; exit 3; }
  sleep 0.05
done
exec "$@"
' sh "$@"
