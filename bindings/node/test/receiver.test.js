'use strict';
// The receiver on Node's loop, against a private session bus.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Session, until, collector, packagePath } = require('./session.js');

const { Receiver } = require(packagePath);

// A script that starts a receiver in its own bundle and prints what it
// got as JSON lines: its start, then each delivery.
const hostScript = `
const { Receiver } = require(process.env.QUORVEL_NODE_PACKAGE);
const r = Receiver.start();
console.log(JSON.stringify({ forwarded: r.forwarded, bundle: Receiver.defaultBundle() }));
if (!r.forwarded) {
  r.on('links', (urls, token) => console.log(JSON.stringify({ urls, token })));
  r.on('close', () => console.log(JSON.stringify({ closed: true })));
}
`;

function lines(output) {
  return output.trim().split('\n').filter((line) => line).map((line) => JSON.parse(line));
}

test('the receiver', async (t) => {
  let session;
  t.beforeEach(async () => {
    session = new Session();
    await session.startBus();
  });
  t.afterEach(() => session.close());

  await t.test('gets its arguments with its token before any listener, then Open calls', async () => {
    const bundle = session.bundle('First', 'com.example.NodeFirst');
    process.env.XDG_ACTIVATION_TOKEN = 'token-of-the-start';
    const receiver = Receiver.start({ bundle, argv: ['host', 'first://a', '--flag', 'first://b'] });
    delete process.env.XDG_ACTIVATION_TOKEN;
    assert.equal(receiver.forwarded, false);
    assert.equal(receiver.listening, true);
    // Attached after start() returned: nothing was lost meanwhile.
    const got = collector(receiver);
    await got.next(1);
    assert.deepEqual(got.events[0], { urls: ['first://a', 'first://b'], token: 'token-of-the-start' });

    const call = await session.open('com.example.NodeFirst', ['first://opened'], 'token-of-the-call');
    assert.equal(call.status, 0, call.output);
    await got.next(2);
    assert.deepEqual(got.events[1], { urls: ['first://opened'], token: 'token-of-the-call' });
    receiver.close();
  });

  await t.test('in a second start forwards its links with its token to the running one', async () => {
    const bundle = session.bundle('Twice', 'com.example.NodeTwice', hostScript);
    const first = Receiver.start({ bundle, argv: ['host'] });
    const got = collector(first);
    const second = await session.runScript(path.join(bundle, 'Contents/MacOS/host.js'),
                                           ['twice://second'],
                                           { XDG_ACTIVATION_TOKEN: 'token-of-the-second' });
    assert.equal(second.status, 0);
    assert.deepEqual(lines(second.output), [{ forwarded: true, bundle }]);
    await got.next(1);
    assert.deepEqual(got.events, [{ urls: ['twice://second'], token: 'token-of-the-second' }]);
    first.close();
  });

  await t.test('takes no main script for a link, by default', async () => {
    const script = `
const { Receiver } = require(process.env.QUORVEL_NODE_PACKAGE);
const r = Receiver.start();
r.on('links', (urls) => { console.log(JSON.stringify(urls)); r.close(); });
`;
    const bundle = session.bundle('Script', 'com.example.NodeScript', script);
    const { status, output } = await session.runScript(path.join(bundle, 'Contents/MacOS/host.js'),
                                                       ['script://given']);
    assert.equal(status, 0);
    assert.deepEqual(lines(output), [['script://given']]);
  });

  await t.test('takes the links of a listener that threw again on the next take', async () => {
    const bundle = session.bundle('Throws', 'com.example.NodeThrows');
    const receiver = Receiver.start({ bundle, argv: ['host'] });
    const errors = [];
    receiver.on('error', (error) => errors.push(error));
    const delivered = [];
    receiver.on('links', (urls) => {
      delivered.push(urls);
      if (delivered.length === 1) throw new Error('not ready for these');
    });
    await session.open('com.example.NodeThrows', ['throws://one', 'throws://two']);
    await until(() => errors.length === 1, 'the listener\'s error');
    assert.equal(errors[0].message, 'not ready for these');
    // Handing back takes nothing by itself: they wait for the next take.
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(delivered.length, 1);
    await session.broadcast();
    await until(() => delivered.length === 2, 'the links again');
    assert.deepEqual(delivered, [['throws://one', 'throws://two'], ['throws://one', 'throws://two']]);
    receiver.close();
  });

  await t.test('says close when the session bus goes away', async () => {
    const bundle = session.bundle('Ends', 'com.example.NodeEnds');
    const receiver = Receiver.start({ bundle, argv: ['host'] });
    let closed = false;
    receiver.on('close', () => { closed = true; });
    session.stopBus();
    await until(() => closed, 'close');
    assert.equal(receiver.listening, false);
    receiver.close(); // closing again is harmless
  });

  await t.test('puts back the links no listener took when it is closed', async () => {
    const bundle = session.bundle('Unread', 'com.example.NodeUnread');
    const receiver = Receiver.start({ bundle, argv: ['host', 'unread://kept'] });
    receiver.close();
    const again = Receiver.start({ bundle, argv: ['host'] });
    const got = collector(again);
    await got.next(1);
    assert.deepEqual(got.events[0].urls, ['unread://kept']);
    again.close();
  });
});

test('without a session bus the receiver hands on its arguments and says close', async () => {
  const session = new Session();
  try {
    const bundle = session.bundle('NoBus', 'com.example.NodeNoBus');
    const receiver = Receiver.start({ bundle, argv: ['host', 'nobus://a'] });
    assert.equal(receiver.listening, false);
    const got = collector(receiver);
    let closed = false;
    receiver.on('close', () => { closed = true; });
    await until(() => closed, 'close');
    assert.deepEqual(got.events, [{ urls: ['nobus://a'], token: null }]);
  } finally {
    session.close();
  }
});

test('start() fails with the library\'s status name as the code', async () => {
  const session = new Session();
  try {
    const cases = [
      { name: 'a bundle without an identifier', bundle: session.bundle('Nameless'),
        code: 'QUORVEL_ERROR_INVALID_ARGUMENT', message: /CFBundleIdentifier/ },
      { name: 'an argument that is no link', bundle: session.bundle('Bad', 'com.example.NodeBad'),
        argv: ['host', 'bad://a b%zz'], code: 'QUORVEL_ERROR_INVALID_LINK', message: /./ },
    ];
    for (const c of cases) {
      assert.throws(() => Receiver.start({ bundle: c.bundle, argv: c.argv ?? ['host'] }),
                    (error) => error.code === c.code && c.message.test(error.message) &&
                               typeof error.status === 'number',
                    c.name);
    }
  } finally {
    session.close();
  }
});

test('the default bundle is the one around the program', async () => {
  const session = new Session();
  try {
    const script = `console.log(require(process.env.QUORVEL_NODE_PACKAGE).Receiver.defaultBundle())`;
    const inBundle = session.bundle('Around', null, script);
    const outside = path.join(session.folder, 'loose');
    fs.mkdirSync(outside);
    fs.writeFileSync(path.join(outside, 'host.js'), script);
    const cases = [
      { name: 'a main script in Contents/MacOS', script: path.join(inBundle, 'Contents/MacOS/host.js'),
        bundle: inBundle },
      { name: 'a main script elsewhere', script: path.join(outside, 'host.js'), bundle: outside },
    ];
    for (const c of cases) {
      const { output } = await session.runScript(c.script);
      assert.equal(output.trim(), c.bundle, c.name);
    }
    // As a packaged Electron app runs: its executable in the bundle, its
    // main script elsewhere (inside app.asar).
    const electron = session.bundle('Electron');
    const executable = path.join(electron, 'Contents/MacOS/electron');
    try {
      fs.linkSync(process.execPath, executable);
    } catch {
      fs.copyFileSync(process.execPath, executable);
      fs.chmodSync(executable, 0o755);
    }
    const child = require('node:child_process').spawnSync(
      executable, [path.join(outside, 'host.js')],
      { env: { ...process.env, QUORVEL_NODE_PACKAGE: packagePath }, encoding: 'utf8' });
    assert.equal(child.stdout.trim(), electron, 'an executable in Contents/MacOS');
  } finally {
    session.close();
  }
});
