#!/usr/bin/env bash
# Installs what is missing, builds, and then runs Brevion (run) or every test (test) or the benchmarks (bench);
# install only installs, build only builds.
# Safe to run again: installing and building do nothing when nothing changed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
mode=${1:-run}
shift || true
build=${BREVION_BUILD_DIR:-$here/build}

install_packages() {
    local missing=()
    while read -r pkg; do
        [ -z "$pkg" ] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done < tools/packages.txt
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
    local werror=OFF
    [ "${CI:-}" = "true" ] && werror=ON
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVION_WERROR=$werror
    fi
    cmake --build "$build" --parallel "${BREVION_JOBS:-$(nproc)}"
}

install_packages
[ "$mode" = install ] && exit 0
configure_and_build

case "$mode" in
run)
    exec "$build/src/brevion" "$@"
    ;;
test)
    exec tools/run-tests.sh "$build" "$@"
    ;;
bench)
    # Every benchmark program (not the *_autogen folders beside them); one that fails does not stop the rest.
    status=0
    for b in "$build"/bench/bench_*; do
        [ -f "$b" ] && [ -x "$b" ] || continue
        "$b" "$@" || status=$?
    done
    exit $status
    ;;
build)
    ;;
*)
    echo "usage: tools/brevion.sh [run|test|bench|build|install]" >&2
    exit 2
    ;;
esac
