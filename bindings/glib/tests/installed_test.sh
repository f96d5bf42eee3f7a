#!/usr/bin/env bash
# Installs only the runtime and development components, builds the README's
# example against the installed quorvel-host-glib.pc, and runs it as a
# bundle's program in a session of its own: the first start gets its
# argument, a second start's link reaches it through the source, and the
# end of the session ends it.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for component in runtime development; do
  cmake --install "$build" --prefix "$work/prefix" --component "$component" >/dev/null
done
if [ -e "$work/prefix/QuorvelLauncher.app" ]; then
  echo "the library's components brought the launcher along"; exit 1
fi
pc=$(find "$work/prefix" -name quorvel-host-glib.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")

bundle="$work/Example.app"
mkdir -p "$bundle/Contents/MacOS"
printf '<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.GLibExample</string></dict></plist>' \
  > "$bundle/Contents/Info.plist"
# The README's example, as it stands there.
sed -n '/^```c$/,/^```$/p' "$here/../README.md" | sed '1d;$d' > "$work/example.c"
cc -std=c11 -Wall -Werror "$work/example.c" $(pkg-config --cflags --libs quorvel-host-glib) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quorvel-host-glib)" \
  -o "$bundle/Contents/MacOS/Example"

export HOME="$work/home" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME/Ostrawick/Quorvel CC/Common"
program="$bundle/Contents/MacOS/Example"
# The session ends when its script does; the first instance then ends too.
timeout 60 dbus-run-session -- sh -c '
  "$1" glib://first > "$2/first.out" 2>&1 &
  echo $! > "$2/first.pid"
  i=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.NameHasOwner com.example.GLibExample | grep -q true; do
    i=$((i + 1)); [ $i -lt 400 ] || exit 1; sleep 0.05
  done
  "$1" glib://second > "$2/second.out" 2>&1
' sh "$program" "$work"
first=$(cat "$work/first.pid")
for _ in $(seq 400); do kill -0 "$first" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$first" 2>/dev/null; then
  echo "the first instance outlived its session"; kill "$first"; exit 1
fi
expected=$'open glib://first\nopen glib://second'
if [ "$(cat "$work/first.out")" != "$expected" ] || [ -s "$work/second.out" ]; then
  echo "first printed:"; cat "$work/first.out"; echo "second printed:"; cat "$work/second.out"
  exit 1
fi
