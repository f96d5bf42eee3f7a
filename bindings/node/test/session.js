'use strict';
// A private desktop session for the tests: a temporary home and a session
// bus of its own, set in this process's environment (the library reads it)
// and handed to the programs the tests start.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// The package under test: the one `npm install` put in place when the
// suite names it, else this folder.
const packagePath = process.env.QUORVEL_NODE_PACKAGE || path.resolve(__dirname, '..');

function canConnect(socket) {
  return new Promise((resolve) => {
    const connection = net.connect(socket);
    connection.once('connect', () => {
      connection.destroy();
      resolve(true);
    });
    connection.once('error', () => resolve(false));
  });
}

async function until(condition, what, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`timed out waiting for ${what}`);
}

class Session {
  constructor() {
    this.folder = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-node-')));
    this.home = path.join(this.folder, 'home');
    this.busSocket = path.join(this.folder, 'bus');
    fs.mkdirSync(path.join(this.home, '.local/share/Ostrawick/Quorvel CC/Common'), { recursive: true });
    this.environment = {
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, '.local/share'),
      XDG_CONFIG_HOME: path.join(this.folder, 'config'),
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${this.busSocket}`,
    };
    this.saved = {};
    for (const [key, value] of Object.entries(this.environment)) {
      this.saved[key] = process.env[key];
      process.env[key] = value;
    }
    for (const key of ['XDG_ACTIVATION_TOKEN', 'DESKTOP_STARTUP_ID']) {
      this.saved[key] = process.env[key];
      delete process.env[key];
    }
    this.children = [];
  }

  async startBus() {
    this.bus = spawn('dbus-daemon', ['--session', '--nofork', `--address=unix:path=${this.busSocket}`],
                     { stdio: 'ignore' });
    await until(() => canConnect(this.busSocket), 'the private bus');
  }

  stopBus() {
    this.bus?.kill('SIGKILL');
    this.bus = undefined;
  }

  // A bundle named `name` with a CFBundleIdentifier, and the program
  // `source` (a script's text) as Contents/MacOS/host.js.
  bundle(name, identifier, source) {
    const bundle = path.join(this.folder, `${name}.app`);
    fs.mkdirSync(path.join(bundle, 'Contents/MacOS'), { recursive: true });
    if (identifier) {
      fs.writeFileSync(path.join(bundle, 'Contents/Info.plist'),
                       '<plist version="1.0"><dict><key>CFBundleIdentifier</key>' +
                       `<string>${identifier}</string></dict></plist>`);
    }
    if (source) fs.writeFileSync(path.join(bundle, 'Contents/MacOS/host.js'), source);
    return bundle;
  }

  // Runs a Node.js script to its end; its standard output.
  runScript(script, args = [], extraEnvironment = {}) {
    return new Promise((resolve, reject) => {
      const child = spawn(process.execPath, [script, ...args], {
        env: { ...process.env, QUORVEL_NODE_PACKAGE: packagePath, ...extraEnvironment },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      this.children.push(child);
      let output = '';
      child.stdout.on('data', (chunk) => { output += chunk; });
      const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
      child.on('error', reject);
      child.on('close', (status) => {
        clearTimeout(timer);
        resolve({ status, output });
      });
    });
  }

  // A D-Bus command line, run without blocking this process's loop: the
  // receiver that answers it may live in this very process.
  command(program, args) {
    return new Promise((resolve) => {
      const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      this.children.push(child);
      let output = '';
      child.stdout.on('data', (chunk) => { output += chunk; });
      child.stderr.on('data', (chunk) => { output += chunk; });
      child.on('close', (status) => resolve({ status, output }));
    });
  }

  open(identifier, urls, token) {
    const objectPath = '/' + identifier.replaceAll('.', '/').replaceAll('-', '_');
    const platformData = token === undefined ? '{}' : `{'activation-token': <'${token}'>}`;
    return this.command('gdbus', ['call', '--session', '--dest', identifier, '--object-path',
                                  objectPath, '--method', 'org.freedesktop.Application.Open',
                                  JSON.stringify(urls).replaceAll('"', "'"), platformData]);
  }

  broadcast() {
    return this.command('dbus-send', ['--session', '--type=signal',
                                      '/com/ostrawick/DistributedNotification',
                                      'com.ostrawick.DistributedNotification.OpenQuorvelURINotification']);
  }

  close() {
    for (const child of this.children) child.kill('SIGKILL');
    this.stopBus();
    for (const [key, value] of Object.entries(this.saved)) {
      if (value === undefined) delete process.env[key];
      else process.env[key] = value;
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

// Collects the 'links' events of `receiver`; next(n) waits for n of them.
function collector(receiver) {
  const events = [];
  receiver.on('links', (urls, token) => events.push({ urls, token }));
  return {
    events,
    next: (count = 1) => until(() => events.length >= count, `${count} deliveries`).then(() => events),
  };
}

module.exports = { Session, until, collector, packagePath, execFileSync };
