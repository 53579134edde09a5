#!/usr/bin/env bash
# Fails, naming the lines, if a file that is not the protocol library's own
# code or test code includes one of its internal headers ("quorle/internal/").
# So no public header of the library reaches an internal one, and the program
# and the other libraries see only the public face.
# Allowed: the library's sources (quorle/quorle/*.cpp), the internal headers
# themselves, and test code (tests/, testing/, bench/, fuzz/).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

bad=()
while IFS= read -r line; do
  file=${line%%:*}
  case "$file" in
    quorle/quorle/internal/*) continue ;;
    quorle/quorle/*/*) ;;
    quorle/quorle/*.cpp) continue ;;
  esac
  case "/$file" in
    */tests/* | */testing/* | */bench/* | /fuzz/*) continue ;;
  esac
  bad+=("$line")
done < <(git grep -n -E '#[[:space:]]*include[[:space:]]*[<"]quorle/internal/' -- '*.h' '*.cpp' '*.cc' '*.hpp' || true)

if ((${#bad[@]})); then
  echo "these files include the protocol library's internals (quorle/internal/):"
  printf '  %s\n' "${bad[@]}"
  echo "only the library's .cpp files and test code may; give the caller a public accessor instead"
  exit 1
fi
echo "internals: no public header or outside library includes quorle/internal/"
