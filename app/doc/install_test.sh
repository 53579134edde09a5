#!/usr/bin/env bash
# Installs the build into a fresh root with `cmake --install`, and builds the
# Debian package and unpacks it into another; in each, the program runs
# (-help), the manual page reads without a warning and the example
# configuration is there. Usage: install_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
BUILD=$1
WORK=$2
rm -rf "$WORK"
mkdir -p "$WORK"

check_root() {  # ROOT: a tree with usr/ in it
  local root=$1 out
  test -x "$root/usr/bin/tolvan" || { echo "no usr/bin/tolvan in $root"; exit 1; }
  test -f "$root/usr/share/doc/tolvan/tolvan.example.yaml" || { echo "no example configuration in $root"; exit 1; }
  local page=$root/usr/share/man/man1/tolvan.1.gz
  test -f "$page" || { echo "no manual page in $root"; exit 1; }
  # -help exits 0 with the usage on standard error.
  out=$("$root/usr/bin/tolvan" -help 2>&1) || { echo "tolvan -help failed: $out"; exit 1; }
  case $out in "Usage of tolvan:"*) ;; *) echo "unexpected usage text: $out"; exit 1 ;; esac
  # The page renders, says what it is, and groff has nothing to warn about.
  local warnings text
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "man warnings: $warnings"; exit 1; }
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS KEYS FILES COMMANDS NOTIFICATIONS ENVIRONMENT \
                 "EXIT STATUS" EXAMPLES SECURITY; do
    grep -q "^$section" <<<"$text" || { echo "the page has no $section section"; exit 1; }
  done
}

# cmake --install into a staging root.
DESTDIR="$WORK/installed" cmake --install "$BUILD" --prefix /usr >"$WORK/install.log"
check_root "$WORK/installed"
# Nothing but the program, its page and its documentation.
extra=$(cd "$WORK/installed" && find . -type f | grep -v -e '^./usr/bin/tolvan$' \
  -e '^./usr/share/man/man1/tolvan.1.gz$' -e '^./usr/share/doc/tolvan/' || true)
[ -z "$extra" ] || { echo "unexpected files installed: $extra"; exit 1; }

# The Debian package.
(cd "$WORK" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log"; exit 1; }
deb=$(ls "$WORK"/pkg/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
# The dependencies come from the linked shared libraries.
for lib in libopus libopenal libssl libprotobuf libyaml-cpp libtermbox libfmt; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; exit 1; }
done
dpkg -x "$deb" "$WORK/unpacked"
check_root "$WORK/unpacked"
echo "installed and packaged: $deb"
