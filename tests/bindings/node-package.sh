#!/bin/sh
# Packs the Node.js binding with `npm pack` and installs the tarball into
# an empty app with `npm install`, offline, as a host author would: the
# addon is compiled then against the installed Node.js headers and the
# library in STAGE. Leaves OUT/app/node_modules/quorvel-host.
set -eu
source=$1 stage=$2 out=$3
rm -rf "$out"
mkdir -p "$out/pack" "$out/app"
export PKG_CONFIG_PATH="$stage/lib/pkgconfig"
export npm_config_cache="$out/npm-cache"
# The tests build with warnings as errors; a host author's install does not.
export CFLAGS="-Werror"
tarball=$(cd "$out/pack" && npm pack --silent "$source" | tail -n 1)
cd "$out/app"
printf '{ "name": "binding-test-app", "private": true }\n' >package.json
npm install --offline --no-audit --no-fund --loglevel=error "../pack/$tarball"
node -e "require('quorvel-host')"
echo "installed $tarball"
