'use strict';
// Builds the addon with the C compiler, against the headers of the Node.js
// that runs this script and the host library that pkg-config finds: nothing
// is downloaded. Run by `npm install`; `node build.js` rebuilds.
//
// Environment: CC (default cc), CFLAGS, PKG_CONFIG (default pkg-config),
// npm_config_nodedir (a Node.js source or install folder, as for node-gyp).

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function fail(message) {
  console.error(`quorvel-host: ${message}`);
  process.exit(1);
}

function nodeHeaders() {
  const candidates = [];
  const nodedir = process.env.npm_config_nodedir;
  if (nodedir) candidates.push(path.join(nodedir, 'include/node'), path.join(nodedir, 'src'));
  candidates.push(path.resolve(path.dirname(process.execPath), '../include/node'),
                  '/usr/include/node', '/usr/local/include/node');
  const found = candidates.find((folder) => fs.existsSync(path.join(folder, 'node_api.h')) &&
                                            fs.existsSync(path.join(folder, 'uv.h')));
  if (!found) {
    fail(`no Node.js headers (node_api.h and uv.h) in ${candidates.join(', ')}; ` +
         'install them (Debian: libnode-dev) or set npm_config_nodedir');
  }
  return found;
}

function pkgConfig(...args) {
  const command = process.env.PKG_CONFIG || 'pkg-config';
  try {
    return execFileSync(command, [...args, 'quorvel-host'], { encoding: 'utf8' }).trim();
  } catch (error) {
    fail(`${command} ${args.join(' ')} quorvel-host failed (${error.message.trim()}); ` +
         'install libquorvel-host with its development files, or add the folder of ' +
         'quorvel-host.pc to PKG_CONFIG_PATH');
  }
  return '';
}

function words(text) {
  return text.split(/\s+/).filter((word) => word.length > 0);
}

const here = __dirname;
const output = path.join(here, 'build', 'quorvel_host.node');
const libdir = path.resolve(pkgConfig('--variable=libdir') || '.');
// The library beside the addon first, as an Electron app ships it outside
// app.asar; then where pkg-config found it, for a library outside the
// loader's usual folders.
const rpath = ['$ORIGIN', libdir].filter((folder) => folder.length > 0).join(':');
const args = [
  '-shared', '-fPIC', '-std=gnu11', '-O2', '-Wall', '-Wextra', '-fvisibility=hidden',
  '-DNODE_GYP_MODULE_NAME=quorvel_host',
  '-I', nodeHeaders(),
  ...words(pkgConfig('--cflags')),
  ...words(process.env.CFLAGS || ''),
  path.join(here, 'src', 'receiver.c'),
  '-o', output,
  ...words(pkgConfig('--libs')),
  `-Wl,-rpath,${rpath}`
];
fs.mkdirSync(path.dirname(output), { recursive: true });
try {
  execFileSync(process.env.CC || 'cc', args, { stdio: 'inherit' });
} catch {
  fail(`the compiler failed: ${process.env.CC || 'cc'} ${args.join(' ')}`);
}
