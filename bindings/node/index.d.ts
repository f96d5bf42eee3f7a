import { EventEmitter } from 'node:events';

export interface StartOptions {
  /** The application bundle; default: Receiver.defaultBundle(). */
  bundle?: string | null;
  /** The program's arguments, the program first; default: process.argv without the main script. */
  argv?: string[];
}

/** An error of the library: `code` is its status name, `status` its number. */
export interface ReceiverError extends Error {
  code: string;
  status?: number;
  /** Set when links could not be handed back after a listener threw. */
  links?: string[];
}

export declare class Receiver extends EventEmitter {
  private constructor();
  static start(options?: StartOptions): Receiver;
  static defaultBundle(): string | null;
  readonly forwarded: boolean;
  readonly listening: boolean;
  close(): void;
  ref(): this;
  unref(): this;
  on(event: 'links', listener: (urls: string[], token: string | null) => void): this;
  on(event: 'close', listener: () => void): this;
  on(event: 'error', listener: (error: ReceiverError) => void): this;
  once(event: 'links', listener: (urls: string[], token: string | null) => void): this;
  once(event: 'close', listener: () => void): this;
  once(event: 'error', listener: (error: ReceiverError) => void): this;
}

export declare const libraryVersion: string;
