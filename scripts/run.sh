#!/usr/bin/env bash
# The run command: bash scripts/run.sh [tolvan options]
#
# Installs the Debian packages when any is missing (scripts/install-deps.sh,
# as the test command does), builds the program, and runs it. Without a
# -server option it first starts a throwaway mumble-server on a free
# loopback port in a temporary folder, with a throwaway CA and server
# certificate, and runs tolvan against it with verification on (the CA
# reaches the program through SSL_CERT_FILE). A companion user ("Echo",
# companion/) joins that server too: it greets in chat, answers a chat line,
# and plays back what it hears once the speaker pauses, so you hear your own
# voice through the server. Without -username and without a name in the
# configuration the throwaway session uses your login name (or "tolvan").
# When tolvan exits the server and the companion are stopped and the folder
# removed. With -server it just runs the program.
# On a machine without any sound device that throwaway session uses ALSA's
# null devices (silence in, nothing out), so the rest can still be tried.
#
# Settings (environment):
#   TOLVAN_RUN_BUILD_DIR  build folder (default: build-run)
#   TOLVAN_SKIP_DEPS=1    do not look for missing packages
#   TOLVAN_JOBS           parallel build jobs (default: every core)
#   TOLVAN_RUN_PREBUILT   a build folder that holds both programs already
#                         (app/tolvan, companion/tolvan-companion): no build
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${TOLVAN_RUN_BUILD_DIR:-$ROOT/build-run}

# The package list is the install script's own.
packages() {
  sed -n '/apt-get install/,/^[[:space:]]*$/p' "$ROOT/scripts/install-deps.sh" | tr ' \\' '\n\n' |
    grep -E '^[a-z0-9][a-z0-9.+-]+$' | grep -vxE 'apt-get|install|sudo'
}
if [ "${TOLVAN_SKIP_DEPS:-0}" != 1 ]; then
  missing=0
  for p in $(packages); do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing=1
      break
    fi
  done
  if [ "$missing" = 1 ]; then bash "$ROOT/scripts/install-deps.sh"; fi
fi

if [ -n "${TOLVAN_RUN_PREBUILT:-}" ]; then
  BUILD_DIR=$TOLVAN_RUN_PREBUILT
else
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAN_TESTS=OFF -DTOLVAN_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j"${TOLVAN_JOBS:-$(nproc)}" --target tolvan tolvan-companion >/dev/null
fi
TOLVAN="$BUILD_DIR/app/tolvan"
COMPANION="$BUILD_DIR/companion/tolvan-companion"

for a in "$@"; do
  case "$a" in
    -server | --server | -server=* | --server=*) exec "$TOLVAN" "$@" ;;
    --) break ;;
  esac
done

DIR=$(mktemp -d "${TMPDIR:-/tmp}/tolvan-run.XXXXXX")
SERVER_PID=""
COMPANION_PID=""
cleanup() {
  if [ -n "$COMPANION_PID" ]; then
    kill "$COMPANION_PID" 2>/dev/null || true
    wait "$COMPANION_PID" 2>/dev/null || true
  fi
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A throwaway CA and a server certificate for localhost and 127.0.0.1.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$DIR/ca.key" -out "$DIR/ca.crt" -days 2 -subj "/CN=tolvan run CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${ec[@]}" -keyout "$DIR/server.key" -out "$DIR/server.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$DIR/server.ext"
openssl x509 -req -in "$DIR/server.csr" -CA "$DIR/ca.crt" -CAkey "$DIR/ca.key" -CAcreateserial \
  -out "$DIR/server.crt" -days 2 -extfile "$DIR/server.ext" 2>/dev/null

# A free loopback port: nothing answers on it.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=""
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 40000))
  if ! port_taken "$p"; then
    PORT=$p
    break
  fi
done
[ -n "$PORT" ] || { echo "run.sh: no free loopback port" >&2; exit 1; }

cat >"$DIR/murmur.ini" <<INI
database=$DIR/murmur.sqlite
logfile=$DIR/murmur.log
pidfile=$DIR/murmur.pid
host=127.0.0.1
port=$PORT
sslCert=$DIR/server.crt
sslKey=$DIR/server.key
welcometext="A throwaway server for trying Tolvan; it goes away when you quit."
bonjour=false
registerName=
INI
# Started as root, the server drops to its own user, which must read and
# write its folder.
if [ "$(id -u)" = 0 ] && id mumble-server >/dev/null 2>&1; then
  echo "uname=mumble-server" >>"$DIR/murmur.ini"
  chown -R mumble-server: "$DIR"
  chmod 0755 "$DIR"
fi
MURMURD=$(command -v murmurd || echo /usr/sbin/murmurd)
"$MURMURD" -fg -ini "$DIR/murmur.ini" >"$DIR/murmurd.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do
  if port_taken "$PORT"; then break; fi
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "run.sh: mumble-server did not start:" >&2
    cat "$DIR/murmurd.out" "$DIR/murmur.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done

# A machine with no sound card and no sound server (a headless box, a
# container) has no capture device, and the program refuses to start without
# one. For this throwaway session give OpenAL ALSA's null devices instead:
# the microphone is silence and what others say goes nowhere, but the rest can
# be tried. A sound setup of the user's own (ALSOFT_CONF, ALSOFT_DRIVERS) wins.
has_sound() {
  [ -s /proc/asound/cards ] && ! grep -q "no soundcards" /proc/asound/cards && return 0
  local rt=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  [ -S "$rt/pulse/native" ] || [ -S "$rt/pipewire-0" ] || [ -n "${PULSE_SERVER:-}" ]
}
if [ -z "${ALSOFT_CONF:-}" ] && [ -z "${ALSOFT_DRIVERS:-}" ] && ! has_sound; then
  printf '[general]\ndrivers = alsa\n[alsa]\ndevice = null\ncapture = null\n' >"$DIR/alsoft.conf"
  export ALSOFT_CONF="$DIR/alsoft.conf"
  echo "run.sh: no sound device found; audio goes to ALSA's null devices for this run" >&2
  sleep 2
fi

# The companion needs no sound device: it only passes voice on.
SSL_CERT_FILE="$DIR/ca.crt" SSL_CERT_DIR="" "$COMPANION" -server "localhost:$PORT" -username Echo \
  >"$DIR/companion.out" 2>&1 &
COMPANION_PID=$!

# A user name: the option's, else the configuration's, else the login name.
given_name=0
# The program finds "~" in the user database, not in $HOME.
home=$(getent passwd "$(id -u)" 2>/dev/null | cut -d: -f6)
config_file="${home:-$HOME}/.tolvan.yaml"
prev=""
for a in "$@"; do
  case "$a" in
    -username | --username | -username=* | --username=*) given_name=1 ;;
  esac
  case "$prev" in -config | --config) config_file=$a ;; esac
  case "$a" in -config=* | --config=*) config_file=${a#*=} ;; esac
  prev=$a
done
name_args=()
if [ "$given_name" = 0 ] && ! grep -qE '^username: *[^" ]|^username: *"[^"]' "$config_file" 2>/dev/null; then
  login=$(id -un 2>/dev/null || true)
  name_args=(-username "${login:-tolvan}")
fi

status=0
SSL_CERT_FILE="$DIR/ca.crt" SSL_CERT_DIR="" "$TOLVAN" -server "localhost:$PORT" "${name_args[@]}" "$@" || status=$?
exit "$status"
