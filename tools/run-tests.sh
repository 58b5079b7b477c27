#!/usr/bin/env bash
# Runs ctest inside a private session bus with an unlocked gnome-keyring (the Secret Service the tests use).
set -euo pipefail
build=${1:?build folder}
shift || true
if [ -z "${BREVION_IN_TEST_SESSION:-}" ]; then
    export BREVION_IN_TEST_SESSION=1
    exec dbus-run-session -- "$0" "$build" "$@"
fi
keyring_home=$(mktemp -d)
export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf %s brevion-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
