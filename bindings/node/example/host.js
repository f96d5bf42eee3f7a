#!/usr/bin/env node
'use strict';
// A host application on Node.js, as a small program to copy from. Installed
// as <Host>.app/Contents/MacOS/<Host> (with this line's `node` on PATH), or
// run as `node host.js` from a bundle's Contents/MacOS, it keeps one
// instance of the application and gets its links by every road the launcher
// takes: its arguments and request record at the start, Open calls from the
// launcher or a second start of itself, and its record on each broadcast.
//
// It prints one line per link, to standard output and, when
// QUORVEL_DEMO_HOST_LOG names a file, to the end of that file too (the
// launcher starts applications with their output on /dev/null). It runs
// until SIGTERM or SIGINT, or until the session bus goes away.

const fs = require('node:fs');
const { Receiver } = require('quorvel-host');

function say(line) {
  const text = `node host: ${line}\n`;
  process.stdout.write(text);
  if (process.env.QUORVEL_DEMO_HOST_LOG) fs.appendFileSync(process.env.QUORVEL_DEMO_HOST_LOG, text);
}

let receiver;
try {
  receiver = Receiver.start();
} catch (error) {
  say(`cannot receive links: ${error.code}: ${error.message}`);
  process.exit(1);
}
if (receiver.forwarded) {
  say('handed its links to the running instance');
  process.exit(0);
}
say(receiver.listening ? 'listening' : 'without a session bus');

// Links that came with the start wait until this listener is attached.
receiver.on('links', (urls, token) => {
  for (const url of urls) {
    say(token === null ? `received ${url}` : `received ${url} with activation token ${token}`);
  }
});
receiver.on('close', () => say('ends'));
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    receiver.close();
    say('ends');
    process.exit(0);
  });
}
