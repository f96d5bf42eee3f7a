#!/usr/bin/env bash
# Installs the build, builds the README's examples against the installed
# library twice (pkg-config, and the CMake package), and runs each build as
# a host bundle's program in a session of its own: each prints the URL
# given as an argument and the one waiting in its record.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

# Each component alone holds its own files and nothing of the others':
# what a host needs to run, to be built, and the launcher's bundle.
for component in runtime development launcher; do
  cmake --install "$build" --component "$component" --prefix "$work/$component" >/dev/null
done
listed() { (cd "$work/$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }
expect_files() {
  local component=$1 pattern=$2 count
  count=$(listed "$component" | grep -Ec "$pattern" || true)
  if [ "$count" != "$(listed "$component" | wc -l)" ] || [ "$count" = 0 ]; then
    echo "the $component component holds:"; listed "$component"; exit 1
  fi
}
expect_files runtime '/libquorvel-host(-glib)?\.so\.[0-9]'
expect_files development '^include/quorvel/host(-glib)?\.h$|/libquorvel-host(-glib)?\.so$|/pkgconfig/quorvel-host(-glib)?\.pc$|/cmake/Quorvel(Host|Qt)/[^/]+\.cmake$|^include/quorvel/qt/|/libquorvel-qt\.a$'
expect_files launcher '^QuorvelLauncher\.app/|^share/(man/man1|bash-completion/completions|zsh/site-functions|fish/vendor_completions\.d)/'
listed development | grep -qx 'include/quorvel/host.h'
listed development | grep -Eqx '.*/libquorvel-host\.so'
listed development | grep -Eqx '.*/pkgconfig/quorvel-host\.pc'
listed launcher | grep -qx 'QuorvelLauncher.app/Contents/MacOS/quorvel-launcher'
listed launcher | grep -qx 'QuorvelLauncher.app/Contents/MacOS/quorvelctl'
listed launcher | grep -qx 'share/man/man1/quorvelctl.1'
listed launcher | grep -qx 'share/bash-completion/completions/quorvelctl'
# Later functions are exported under their own version node, the older
# ones under theirs.
symbols=$(objdump -T "$(find "$work/runtime" -name 'libquorvel-host.so.*' -type f)")
for versioned in 'QUORVEL_HOST_0.2 quorvel_receiver_poll_fd' 'QUORVEL_HOST_0.2 quorvel_status_name' \
                 'QUORVEL_HOST_0.1 quorvel_receiver_new' 'QUORVEL_HOST_0 quorvel_take'; do
  if ! grep -Eq "[[:space:]]${versioned% *}[[:space:]]+${versioned#* }\$" <<<"$symbols"; then
    echo "not exported as $versioned:"; grep quorvel_ <<<"$symbols"; exit 1
  fi
done
pc=$(find "$work/prefix" -name quorvel-host.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion quorvel-host)" = "$(sed -n 's/^project(.*VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")" ]

mkdir -p "$work/PkgConfig.app/Contents/MacOS" "$work/Package.app/Contents/MacOS"
cc -std=c11 -Wall -Werror "$here/receive_urls.c" $(pkg-config --cflags --libs quorvel-host) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quorvel-host)" \
  -o "$work/PkgConfig.app/Contents/MacOS/PkgConfig"
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_C_FLAGS="-Wall -Werror" >/dev/null
cmake --build "$work/consumer" >/dev/null
cp "$work/consumer/receive-urls" "$work/Package.app/Contents/MacOS/Package"

export HOME="$work/home" XDG_DATA_HOME="$work/data"
common="$XDG_DATA_HOME/Ostrawick/Quorvel CC/Common"
mkdir -p "$common"
# Writes a store whose only record holds quorvel://waiting for the bundle
# at $1, under its entry key (the DJB2 hash of its path).
record_waiting_url() {
  local key
  key=$(python3 -c 'import sys
h = 5381
for byte in sys.argv[1].encode(): h = (h * 33 + byte) % 2**64
print(format(h, "x"))' "$1")
  printf '<plist version="1.0"><dict><key>%s</key><dict><key>QuorvelURI</key><string>quorvel://waiting</string></dict></dict></plist>' \
    "$key" > "$common/launcher.plist"
}
for app in PkgConfig Package; do
  bundle="$work/$app.app"
  record_waiting_url "$bundle"
  # The example serves until its session ends; two seconds is plenty.
  output=$(timeout 2 dbus-run-session -- "$bundle/Contents/MacOS/$app" quorvel://argument 2>"$work/errors") || true
  expected=$'open quorvel://argument\nopen quorvel://waiting'
  if [ "$output" != "$expected" ]; then
    echo "$app printed:"; echo "$output"; cat "$work/errors"; exit 1
  fi
done
# The receiver's example, built both ways: the first instance gets its
# argument and its record; a second start hands its argument, with its
# token, to the first and ends.
cc -std=c11 -Wall -Werror "$here/receive_links.c" $(pkg-config --cflags --libs quorvel-host) \
  -Wl,-rpath,"$(pkg-config --variable=libdir quorvel-host)" -o "$work/receive-links"
for built in "$work/receive-links" "$work/consumer/receive-links"; do
  bundle="$work/Links.app"
  rm -rf "$bundle"
  mkdir -p "$bundle/Contents/MacOS"
  printf '<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.Links</string></dict></plist>' \
    > "$bundle/Contents/Info.plist"
  cp "$built" "$bundle/Contents/MacOS/Links"
  record_waiting_url "$bundle"
  : > "$work/links"
  timeout 10 dbus-run-session -- sh -c '
    wait_for() { for _ in $(seq 200); do grep -qF "$1" "$2" && return 0; sleep 0.05; done; return 1; }
    "$1" quorvel://argument >"$2" & first=$!
    wait_for "open quorvel://waiting" "$2" || exit 1
    XDG_ACTIVATION_TOKEN=second-token "$1" quorvel://second -v || exit 1
    wait_for "open quorvel://second" "$2" || exit 1
    kill $first' sh "$bundle/Contents/MacOS/Links" "$work/links" 2>"$work/errors" || true
  expected=$'open quorvel://argument (token none)\nopen quorvel://waiting (token none)\nopen quorvel://second (token second-token)'
  if [ "$(cat "$work/links")" != "$expected" ]; then
    echo "$built printed:"; cat "$work/links"; cat "$work/errors"; exit 1
  fi
done
echo "the installed library works through pkg-config and the CMake package"
