import { Duplex } from 'node:stream';

import { BridgeError } from './errors.js';

/** What a channel needs from the bridge it belongs to. */
interface ChannelLink {
  /** Whether each `send` is acknowledged by `sent`: only then is there a bound on bytes in flight. */
  readonly acknowledged: boolean;
  /**
   * Writes one `send` command; `onSent` is called when the bridge acknowledges it. Gives false
   * when the socket's buffer is full.
   */
  send(b64: string, onSent: () => void): boolean;
  /** Resolves once the socket takes more. */
  drained(): Promise<void>;
  /**
   * The host is done with this channel: end it on the bridge's side when it is still the
   * bridge's channel and nothing newer could be ended instead.
   */
  release(channel: Channel): void;
}

export interface ChannelOptions {
  /**
   * At most this many bytes are written to the bridge and not yet acknowledged (when the
   * bridge acknowledges writes). Default 256 KiB.
   */
  maxBytesInFlight?: number | undefined;
  /** Bytes per `send` command. Default 32 KiB. */
  pieceBytes?: number | undefined;
  /**
   * At most this many bytes from the phone are held for a reader that does not read (a paused
   * stream, or one nobody reads). Past it the channel is ended and the stream destroyed with
   * code `read-overflow`. Default 8 MiB.
   */
  maxUnreadBytes?: number | undefined;
}

/** A channel's events, typed: its own and the usual ones of a `Duplex`. */
export interface ChannelEventMap {
  /** Bytes from the phone. */
  data: [chunk: Buffer];
  /** The readable side ended: after `'remote-close'`, `Bridge.disconnect()` or `Bridge.close()`. */
  end: [];
  finish: [];
  close: [];
  drain: [];
  /** A write failed (`write-failed`), the bridge died (`bridge-exited`) or the reader fell behind (`read-overflow`). */
  error: [error: Error];
  /**
   * The bridge ended the channel: the phone closed it (`phone-closed`), the adapter went off, or
   * a later `connect` replaced it (`superseded`). The readable side ends next; no `'error'`.
   */
  'remote-close': [reason: BridgeError];
}

const kDefaultMaxBytesInFlight = 256 * 1024;
const kDefaultPieceBytes = 32 * 1024;
const kDefaultMaxUnreadBytes = 8 * 1024 * 1024;

/**
 * The open channel to the robot app as a byte stream, made by `Bridge.connect()`. Writes
 * become `send` commands, at most `maxBytesInFlight` unacknowledged at a time, so a large write
 * is encoded a piece at a time and never held whole twice. Bytes from the phone are readable,
 * at most `maxUnreadBytes` of them unread. When the bridge ends the channel, `'remote-close'`
 * comes with the reason (also `remoteClose`) and the stream ends cleanly: `'end'`, `'finish'`,
 * `'close'`, whatever was still being written. `destroy()` disconnects.
 */
export class Channel extends Duplex {
  /** The phone's address, as it was given to `connect`. */
  readonly address: string;
  readonly maxBytesInFlight: number;
  readonly pieceBytes: number;
  readonly maxUnreadBytes: number;
  private inFlight = 0;
  private peakInFlight = 0;
  private waiters: Array<{ resolve: () => void; reject: (error: Error) => void }> = [];
  private endedBy: BridgeError | undefined;
  /** Ended without a word to the bridge: by the bridge, or by `Bridge.disconnect()`/`close()`. */
  private over = false;

  private constructor(
    address: string,
    private readonly link: ChannelLink,
    options: ChannelOptions,
  ) {
    super({ allowHalfOpen: true });
    this.address = address;
    this.maxBytesInFlight = options.maxBytesInFlight ?? kDefaultMaxBytesInFlight;
    this.pieceBytes = Math.min(options.pieceBytes ?? kDefaultPieceBytes, this.maxBytesInFlight);
    this.maxUnreadBytes = options.maxUnreadBytes ?? kDefaultMaxUnreadBytes;
    if (!(this.pieceBytes > 0)) throw new RangeError('pieceBytes and maxBytesInFlight must be positive');
    if (!(this.maxUnreadBytes > 0)) throw new RangeError('maxUnreadBytes must be positive');
  }

  /** @internal Made by the bridge when `connected` comes. */
  static open(address: string, link: ChannelLink, options: ChannelOptions = {}): Channel {
    return new Channel(address, link, options);
  }

  /** Bytes written to the bridge and not yet acknowledged. */
  get bytesInFlight(): number {
    return this.inFlight;
  }

  /** The most bytes that were ever in flight at once. */
  get peakBytesInFlight(): number {
    return this.peakInFlight;
  }

  /** Why the bridge ended the channel, once it has (the argument of `'remote-close'`). */
  get remoteClose(): BridgeError | undefined {
    return this.endedBy;
  }

  /** @internal Bytes from the phone. */
  receive(bytes: Buffer): void {
    if (this.over || this.readableEnded || this.destroyed) return;
    if (this.readableLength + bytes.length > this.maxUnreadBytes) {
      this.destroy(
        new BridgeError(
          'read-overflow',
          `more than ${this.maxUnreadBytes} bytes from the phone were left unread: the channel was ended`,
        ),
      );
      return;
    }
    this.push(bytes);
  }

  /**
   * @internal The channel is over without a word to the bridge. With `reason` the bridge ended
   * it (`'remote-close'`); without, the host did (`Bridge.disconnect()`, `Bridge.close()`).
   * Either way the stream ends cleanly; bytes still to be written are dropped.
   */
  finish(reason?: BridgeError): void {
    if (this.over || this.destroyed) return;
    this.over = true;
    this.endedBy = reason;
    // Writers waiting for room see `over` and return without writing.
    this.wakeWaiters();
    if (reason) this.emit('remote-close', reason);
    this.push(null);
    if (!this.writableEnded) this.end();
  }

  /** @internal The bridge is gone, or a write failed. */
  fail(error: Error): void {
    this.over = true;
    this.failWaiters(error);
    this.destroy(error);
  }

  /**
   * As `Duplex.write()`, except once the channel is over (the bridge ended it, or
   * `Bridge.disconnect()`/`close()` did): the bytes are dropped, `callback` gets the reason and
   * no `'error'` is emitted, so a write racing the bridge's word is harmless.
   */
  override write(chunk: unknown, callback?: (error: Error | null | undefined) => void): boolean;
  override write(chunk: unknown, encoding: BufferEncoding, callback?: (error: Error | null | undefined) => void): boolean;
  override write(
    chunk: unknown,
    encoding?: BufferEncoding | ((error: Error | null | undefined) => void),
    callback?: (error: Error | null | undefined) => void,
  ): boolean {
    if (this.over && !this.destroyed) {
      const done = typeof encoding === 'function' ? encoding : callback;
      const reason = this.endedBy ?? new BridgeError('no-channel', 'the channel has ended');
      if (done) process.nextTick(done, reason);
      return false;
    }
    if (typeof encoding === 'function') return super.write(chunk, encoding);
    if (encoding === undefined) return super.write(chunk, callback);
    return super.write(chunk, encoding, callback);
  }

  override _read(): void {
    // Bytes are pushed as they come: the bridge is never held back (a host that leaves the
    // bridge's output unread for a minute is taken as gone). `maxUnreadBytes` bounds them.
  }

  override _write(chunk: Buffer, _encoding: BufferEncoding, callback: (error?: Error | null) => void): void {
    this.writeAll(chunk).then(() => callback(), callback);
  }

  override _final(callback: (error?: Error | null) => void): void {
    if (this.over) {
      callback();
      return;
    }
    this.settled().then(() => callback(), callback);
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    this.failWaiters(error ?? new BridgeError('bridge-closed', 'the channel was destroyed'));
    this.over = true;
    this.link.release(this);
    callback(error);
  }

  private async writeAll(chunk: Buffer): Promise<void> {
    for (let offset = 0; offset < chunk.length; offset += this.pieceBytes) {
      const piece = chunk.subarray(offset, offset + this.pieceBytes);
      if (this.link.acknowledged) {
        while (!this.over && this.inFlight > 0 && this.inFlight + piece.length > this.maxBytesInFlight) {
          await this.nextAcknowledgement();
        }
      }
      if (this.destroyed) throw new BridgeError('bridge-closed', 'the channel was destroyed');
      // Ended meanwhile: the rest has nowhere to go, and `'remote-close'` said why.
      if (this.over) return;
      let writable: boolean;
      if (this.link.acknowledged) {
        const bytes = piece.length;
        this.inFlight += bytes;
        this.peakInFlight = Math.max(this.peakInFlight, this.inFlight);
        writable = this.link.send(piece.toString('base64'), () => {
          this.inFlight -= bytes;
          this.wakeWaiters();
        });
      } else {
        writable = this.link.send(piece.toString('base64'), () => {});
      }
      if (!writable) await this.link.drained();
    }
  }

  /** Resolves once every acknowledged write has been acknowledged, or the channel is over. */
  private async settled(): Promise<void> {
    while (!this.over && this.inFlight > 0) await this.nextAcknowledgement();
  }

  private nextAcknowledgement(): Promise<void> {
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }

  private wakeWaiters(): void {
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.resolve();
  }

  private failWaiters(error: Error): void {
    const waiters = this.waiters;
    this.waiters = [];
    for (const waiter of waiters) waiter.reject(error);
  }
}

type Listener<K extends keyof ChannelEventMap> = (...args: ChannelEventMap[K]) => void;

// The channel's own events, typed; every other name keeps `Duplex`'s signatures.
export interface Channel {
  on<K extends keyof ChannelEventMap>(event: K, listener: Listener<K>): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once<K extends keyof ChannelEventMap>(event: K, listener: Listener<K>): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  off<K extends keyof ChannelEventMap>(event: K, listener: Listener<K>): this;
  off(event: string | symbol, listener: (...args: any[]) => void): this;
  addListener<K extends keyof ChannelEventMap>(event: K, listener: Listener<K>): this;
  addListener(event: string | symbol, listener: (...args: any[]) => void): this;
  removeListener<K extends keyof ChannelEventMap>(event: K, listener: Listener<K>): this;
  removeListener(event: string | symbol, listener: (...args: any[]) => void): this;
  prependListener<K extends keyof ChannelEventMap>(event: K, listener: Listener<K>): this;
  prependListener(event: string | symbol, listener: (...args: any[]) => void): this;
}
