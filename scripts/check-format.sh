#!/usr/bin/env bash
# Fails, naming the files, if clang-format would change any C++ file that git
# tracks. The version is pinned: another clang-format formats differently.
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
FORMAT=clang-format-14

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
if ! out=$("$FORMAT" --dry-run --Werror "${files[@]}" 2>&1); then
  echo "$($FORMAT --version) would change these files:"
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /'
  echo "fix with: $FORMAT -i <file>"
  exit 1
fi
echo "format: ${#files[@]} files as $FORMAT leaves them"
