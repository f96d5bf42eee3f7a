#!/bin/sh
# The Rust crates, offline, against the library in STAGE: `build` builds
# them and the example host (for the end-to-end tests), `test` runs their
# tests.
set -eu
mode=$1 source=$2 stage=$3 target=$4
export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
export CARGO_TARGET_DIR="$target"
export RUSTFLAGS="-D warnings"
cd "$source"
case $mode in
  build) cargo build --offline --quiet --all-targets ;;
  test) cargo test --offline ;;
  *) echo "rust.sh: unknown mode $mode" >&2; exit 2 ;;
esac
