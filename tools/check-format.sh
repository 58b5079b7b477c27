#!/usr/bin/env bash
# Checks every tracked C++ source against the checked-in .clang-format (clang-format 14, Debian 12's) without
# changing any file, and fails listing the files that differ. To format one: clang-format -i FILE.
#   tools/check-format.sh [FILE...]   (default: every tracked *.cpp, *.h, *.c)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

clang_format=${CLANG_FORMAT:-}
if [ -z "$clang_format" ]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" >/dev/null; then
            clang_format=$candidate
            break
        fi
    done
fi
if [ -z "$clang_format" ]; then
    echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
    exit 2
fi
# Other major versions lay out some constructs differently, so their verdict would not be the tree's.
version=$("$clang_format" --version | sed -n 's/.*version \([0-9][0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
    echo "check-format: $clang_format is version ${version:-unknown}; the tree is formatted with clang-format 14" >&2
    exit 2
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
fi
[ ${#files[@]} -eq 0 ] && exit 0

differing=$(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" sh -c '
    for f; do "$0" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$clang_format" | sort)
if [ -n "$differing" ]; then
    count=$(printf '%s\n' "$differing" | wc -l)
    echo "These $count file(s) differ from .clang-format (see the changes with: $clang_format --style=file FILE | diff FILE -):"
    printf '%s\n' "$differing" | sed 's/^/  /'
    exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
