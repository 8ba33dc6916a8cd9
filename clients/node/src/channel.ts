import { Duplex } from 'node:stream';

import { BridgeError } from './errors.js';

/** What a channel needs from the bridge it belongs to. */
export interface ChannelLink {
  /** Whether each `send` is acknowledged by `sent`: only then is there a bound on bytes in flight. */
  readonly acknowledged: boolean;
  /**
   * Writes one `send` command; `onSent` is called when the bridge acknowledges it. Gives false
   * when the socket's buffer is full.
   */
  send(b64: string, onSent: () => void): boolean;
  /** Resolves once the socket takes more. */
  drained(): Promise<void>;
  /** Ends the channel on the bridge's side. */
  disconnect(): void;
  /** The channel is no longer the bridge's current one. */
  detach(channel: Channel): void;
}

export interface ChannelOptions {
  /**
   * At most this many bytes are written to the bridge and not yet acknowledged (when the
   * bridge acknowledges writes). Default 256 KiB.
   */
  maxBytesInFlight?: number | undefined;
  /** Bytes per `send` command. Default 32 KiB. */
  pieceBytes?: number | undefined;
}

/**
 * The open channel to the robot app as a byte stream. Writes become `send` commands, at most
 * `maxBytesInFlight` unacknowledged at a time, so a large write is encoded a piece at a time
 * and never held whole twice; bytes from the phone are readable; the phone or the adapter
 * ending the channel ends the readable side with `remoteClose` set; `destroy()` disconnects.
 */
export class Channel extends Duplex {
  /** The phone's address, as it was given to `connect`. */
  readonly address: string;
  readonly maxBytesInFlight: number;
  readonly pieceBytes: number;
  private inFlight = 0;
  private peakInFlight = 0;
  private waiters: Array<{ resolve: () => void; reject: (error: Error) => void }> = [];
  private endedBy: BridgeError | undefined;

  constructor(
    address: string,
    private readonly link: ChannelLink,
    options: ChannelOptions = {},
  ) {
    super({ allowHalfOpen: true });
    this.address = address;
    this.maxBytesInFlight = options.maxBytesInFlight ?? 256 * 1024;
    this.pieceBytes = Math.min(options.pieceBytes ?? 32 * 1024, this.maxBytesInFlight);
    if (!(this.pieceBytes > 0)) throw new RangeError('pieceBytes and maxBytesInFlight must be positive');
  }

  /** Bytes written to the bridge and not yet acknowledged. */
  get bytesInFlight(): number {
    return this.inFlight;
  }

  /** The most bytes that were ever in flight at once. */
  get peakBytesInFlight(): number {
    return this.peakInFlight;
  }

  /** Why the bridge ended the channel (`closed`: the phone closed it, the adapter went off), once it has. */
  get remoteClose(): BridgeError | undefined {
    return this.endedBy;
  }

  /** @internal Bytes from the phone. */
  receive(bytes: Buffer): void {
    if (this.endedBy === undefined && !this.readableEnded && !this.destroyed) this.push(bytes);
  }

  /** @internal The bridge ended the channel. */
  endedByBridge(reason: BridgeError): void {
    if (this.endedBy !== undefined || this.destroyed) return;
    this.endedBy = reason;
    this.failWaiters(reason);
    this.emit('remote-close', reason);
    this.push(null);
    if (!this.writableEnded) this.end();
  }

  /** @internal The bridge is gone, or a write failed. */
  fail(error: Error): void {
    this.failWaiters(error);
    this.destroy(error);
  }

  override _read(): void {
    // Bytes are pushed as they come: the bridge must not be held back, or it takes the host as gone.
  }

  override _write(chunk: Buffer, _encoding: BufferEncoding, callback: (error?: Error | null) => void): void {
    this.writeAll(chunk).then(() => callback(), callback);
  }

  override _final(callback: (error?: Error | null) => void): void {
    if (this.endedBy !== undefined) {
      callback();
      return;
    }
    this.settled().then(() => callback(), callback);
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    this.failWaiters(error ?? new BridgeError('bridge-closed', 'the channel was destroyed'));
    if (this.endedBy === undefined) this.link.disconnect();
    this.link.detach(this);
    callback(error);
  }

  private async writeAll(chunk: Buffer): Promise<void> {
    for (let offset = 0; offset < chunk.length; offset += this.pieceBytes) {
      const piece = chunk.subarray(offset, offset + this.pieceBytes);
      if (this.link.acknowledged) {
        while (this.inFlight > 0 && this.inFlight + piece.length > this.maxBytesInFlight) {
          await this.nextAcknowledgement();
        }
      }
      if (this.endedBy !== undefined) throw this.endedBy;
      if (this.destroyed) throw new BridgeError('bridge-closed', 'the channel was destroyed');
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

  /** Resolves once every acknowledged write has been acknowledged. */
  private async settled(): Promise<void> {
    while (this.inFlight > 0) await this.nextAcknowledgement();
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
