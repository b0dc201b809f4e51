#!/usr/bin/env bash
# The secure store against a real gnome-keyring-daemon in a private D-Bus session.
# $1: the velquin-desktop binary; the test binary sits beside it.
set -euo pipefail
tests="$(dirname "$1")/velquin_tests"
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "secret_keyring: gnome-keyring-daemon or dbus-run-session is missing (scripts/deps.sh installs them)"
  exit 1
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The login keyring is created with a throwaway password: an empty one is refused headless.
exec dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "velquin-test" | gnome-keyring-daemon --unlock --components=secrets)"
  VELQUIN_TEST_KEYRING=1 "$0" --gtest_filter="SecretKeyring.*"
' "$tests"
