#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format and the
# .clang-format at the top of the tree, or checks that they are formatted.
#
#   bash scripts/format.sh           formats every source in place
#   bash scripts/format.sh --check   lists the sources that need it; exit 1 if any
#   bash scripts/format.sh [--check] FILE...   the same for the given files only
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1-}" = "--check" ]; then
  check=1
  shift
fi
case "${1-}" in
  -h | --help)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  -*)
    echo "format.sh: unknown option '$1' (try --help)" >&2
    exit 2
    ;;
esac

if ! command -v clang-format >/dev/null; then
  bash scripts/setup.sh
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  # Every tracked source; the fuzz corpus holds data, not code.
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!fuzz/corpus/**')
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ "$check" -eq 0 ]; then
  clang-format -i --style=file "${files[@]}"
  exit 0
fi

unformatted=0
for file in "${files[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "format.sh: $file is not formatted" >&2
    unformatted=$((unformatted + 1))
  fi
done
if [ "$unformatted" -ne 0 ]; then
  echo "format.sh: $unformatted file(s) need 'bash scripts/format.sh'" >&2
  exit 1
fi
echo "format.sh: every source is formatted" >&2
