#!/bin/sh
# Builds the Qt example host as a host author would, against the package
# installed in STAGE (find_package(QuorvelQt), target Quorvel::Qt), and runs
# it once without a session bus: it hands on its argument and ends.
set -eu
source=$1 stage=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$source/tests/bindings/qt-consumer" -B "$work/build" \
  -DCMAKE_PREFIX_PATH="$stage" -DEXAMPLE="$source/bindings/qt/example/host.cpp" \
  -DCMAKE_CXX_FLAGS="-Wall -Werror" -DCMAKE_BUILD_RPATH="$stage/lib" >/dev/null
cmake --build "$work/build" >/dev/null
bundle="$work/Consumer.app"
mkdir -p "$bundle/Contents/MacOS" "$work/home"
printf '<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.QtConsumer</string></dict></plist>' \
  >"$bundle/Contents/Info.plist"
cp "$work/build/qt-consumer" "$bundle/Contents/MacOS/Consumer"
output=$(HOME="$work/home" XDG_DATA_HOME="$work/home/data" QUORVEL_DEMO_HOST_LOG= \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$bundle/Contents/MacOS/Consumer" qt://argument)
expected='qt host: without a session bus
qt host: received qt://argument
qt host: ends'
if [ "$output" != "$expected" ]; then
  echo "the consumer printed:"; echo "$output"; exit 1
fi
echo "the installed QuorvelQt package builds and runs a host"
