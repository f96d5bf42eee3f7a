#!/bin/sh
# Installs the host library of the build tree BUILD into STAGE, as a host
# author's machine has it: the bindings' package builds find it there with
# pkg-config (PKG_CONFIG_PATH=STAGE/lib/pkgconfig).
set -eu
build=$1 stage=$2
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
test -f "$stage/lib/pkgconfig/quorvel-host.pc"
