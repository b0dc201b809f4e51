#!/usr/bin/env bash
# The secure store against a real gnome-keyring-daemon that has no default collection (never
# unlocked, so no login keyring exists): secrets must still be kept.
# $1: the velquin-desktop binary; the test binary sits beside it.
set -euo pipefail
tests="$(dirname "$1")/velquin_tests"
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "secret_keyring_no_default: gnome-keyring-daemon or dbus-run-session is missing (scripts/deps.sh installs them)"
  exit 1
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(gnome-keyring-daemon --start --components=secrets </dev/null)"
  VELQUIN_TEST_KEYRING=no-default "$0" --gtest_filter="SecretKeyringNoDefault.*"
' "$tests"
