'use strict';
// The host application's single instance and its links, on Node's own event
// loop, through libquorvel-host. See README.md.

const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');

const native = require('./build/quorvel_host.node');

// The bundle <X> of a file that lies in <X>/Contents/MacOS, else null.
function bundleAround(file) {
  const folder = path.dirname(file);
  const contents = path.dirname(folder);
  if (path.basename(folder) !== 'MacOS' || path.basename(contents) !== 'Contents') return null;
  return path.dirname(contents);
}

function realPath(file) {
  try {
    return fs.realpathSync(file);
  } catch {
    return path.resolve(file);
  }
}

// The bundle of this program: around the executable when it lies in one, as
// a packaged Electron app's does; else around the main module, or the main
// module's folder. Node's own executable lies in no bundle, and its folder
// (/usr/bin) is no application's.
function defaultBundle() {
  const aroundExecutable = bundleAround(realPath(process.execPath));
  if (aroundExecutable !== null) return aroundExecutable;
  const main = require.main?.filename ?? process.argv[1];
  if (!main) return null;
  const script = realPath(main);
  return bundleAround(script) ?? path.dirname(script);
}

// The program's own arguments after a first entry for the program: Node and
// an unpackaged Electron (`electron .`) put the main script or the app's
// folder at argv[1], which is no argument of the user's.
function defaultArgv() {
  const scriptGiven = process.versions.electron === undefined || process.defaultApp === true;
  return [process.argv[0], ...process.argv.slice(scriptGiven ? 2 : 1)];
}

class Receiver extends EventEmitter {
  #handle = null;
  #forwarded = false;
  #listening = false;
  #queue = [];
  #flushScheduled = false;

  // Use Receiver.start().
  constructor(secret) {
    super();
    if (secret !== constructing) throw new TypeError('use Receiver.start()');
    this.on('newListener', (event) => {
      if (event === 'links') this.#scheduleFlush();
    });
  }

  // Makes this process the application's single instance, or hands its
  // links to the instance that already runs (then `forwarded` is true and
  // nothing else happens: the program can end). `bundle` is the application
  // bundle whose CFBundleIdentifier names it on the session bus (default:
  // defaultBundle()); `argv` the program's arguments, argv[0] the program
  // (default: process.argv without the main script). Throws an Error whose
  // `code` is the library's status name and `status` its number.
  //
  // Links that arrive before a 'links' listener is attached, the
  // arguments' and the record's among them, wait for the first one.
  static start({ bundle, argv } = {}) {
    const receiver = new Receiver(constructing);
    const chosenBundle = bundle === undefined || bundle === null ? defaultBundle() : bundle;
    const started = native.start(
      chosenBundle === null ? null : path.resolve(chosenBundle),
      (argv ?? defaultArgv()).map(String),
      (urls, token) => receiver.#deliver(urls, token),
      () => receiver.#ended(),
      (error) => receiver.#warn(error));
    if (started.forwarded) {
      receiver.#forwarded = true;
      return receiver;
    }
    receiver.#handle = started.handle;
    receiver.#listening = started.listening;
    // Without a session bus the links at hand are all there will be.
    if (!started.listening) setImmediate(() => receiver.#ended());
    return receiver;
  }

  static defaultBundle() {
    return defaultBundle();
  }

  // True in a second start whose links went to the running instance.
  get forwarded() {
    return this.#forwarded;
  }

  // True while links can still come: the receiver is open on a session bus.
  get listening() {
    return this.#listening && this.#handle !== null;
  }

  // Gives up the bus name and stops listening. Links taken but not yet
  // handed to a listener go back to the record for the next start.
  close() {
    if (this.#handle === null) return;
    const handle = this.#handle;
    const waiting = this.#queue.flatMap(([urls]) => urls);
    this.#queue = [];
    if (waiting.length > 0) this.#handBack(handle, waiting, null);
    this.#handle = null;
    native.close(handle);
  }

  // Whether a listening receiver keeps the event loop alive (it does
  // unless unref() was called), as for a socket.
  ref() {
    if (this.#handle !== null) native.ref(this.#handle, true);
    return this;
  }

  unref() {
    if (this.#handle !== null) native.ref(this.#handle, false);
    return this;
  }

  #deliver(urls, token) {
    if (this.#queue.length > 0 || this.listenerCount('links') === 0) {
      this.#queue.push([urls, token]);
      this.#scheduleFlush();
      return;
    }
    this.#emitLinks(urls, token);
  }

  #scheduleFlush() {
    if (this.#flushScheduled) return;
    this.#flushScheduled = true;
    // After the listener has been added, and after start() has returned.
    process.nextTick(() => {
      this.#flushScheduled = false;
      while (this.#queue.length > 0 && this.listenerCount('links') > 0) {
        const [urls, token] = this.#queue.shift();
        this.#emitLinks(urls, token);
      }
    });
  }

  // A listener that throws hands the links back: they come again, on the
  // receiver's next take, and its error is raised as any listener's would
  // be (to 'error' listeners, else as an uncaught exception).
  #emitLinks(urls, token) {
    try {
      this.emit('links', urls, token);
    } catch (error) {
      this.#handBack(this.#handle, urls, error);
      this.#report(error);
    }
  }

  #handBack(handle, urls, cause) {
    try {
      if (handle === null) throw new Error('the receiver is closed');
      native.putBack(handle, urls);
    } catch (failure) {
      const lost = new Error(`the links ${urls.join(' ')} could not be handed back: ${failure.message}`,
                             { cause: cause ?? failure });
      lost.code = failure.code ?? 'ERR_QUORVEL_CLOSED';
      lost.links = urls;
      this.#report(lost);
    }
  }

  #report(error) {
    if (this.listenerCount('error') > 0) {
      this.emit('error', error);
    } else {
      process.nextTick(() => {
        throw error;
      });
    }
  }

  // A dispatch that failed without ending the receiver, such as a take
  // from a store that could not be read: its links keep waiting for the
  // next take, so it is no reason to end the program.
  #warn(error) {
    if (this.listenerCount('error') > 0) {
      this.emit('error', error);
    } else {
      process.emitWarning(error);
    }
  }

  #ended() {
    this.#listening = false;
    this.#handle = null;
    this.emit('close');
  }
}

const constructing = Symbol('constructing');

module.exports = { Receiver, libraryVersion: native.libraryVersion };
