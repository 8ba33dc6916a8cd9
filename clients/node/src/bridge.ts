import { EventEmitter } from 'node:events';

import { resolveBridgeBinary } from './binary.js';
import { Channel, type ChannelOptions } from './channel.js';
import { DeviceFolder, normalizeAddress, type Device } from './devices.js';
import { BridgeError } from './errors.js';
import type {
  ClosedEvent,
  DeviceEvent,
  ErrorEvent,
  Event,
  Feature,
  PairResultEvent,
  ReadyEvent,
  RequestId,
  StatusEvent,
} from './generated/protocol.js';
import { BridgeConnection, describeExit, type ExitInfo, type StartOptions } from './process.js';
import { RestartPolicy, type RestartOptions } from './restart.js';

// Default time limits, from the measured road times of the simulated worlds. A page to a
// phone out of range holds the bridge about 5.1 s, during which no command is answered.
const kPageHoldMs = 5_200;
/** `connect`: the longest road (an unconfirmed new pairing) takes 60.6 s; a stale pairing's repair adds 12.6 s before it. */
export const DEFAULT_CONNECT_TIMEOUT_MS = 80_000;
/** `pair` and `status` are answered at once, or after a page. */
export const DEFAULT_ANSWER_TIMEOUT_MS = kPageHoldMs + 4_800;
// A scan's own end comes at the latest `seconds` + 3 s after it started.
const kScanEndMs = 3_000;
/**
 * `scan`: `seconds` + 10.2 s, that is the scan's own end (`seconds` + 3 s), a page that may
 * hold the bridge (5.2 s) and 2 s to spare.
 */
export function defaultScanTimeoutMs(seconds: number): number {
  return seconds * 1000 + kScanEndMs + kPageHoldMs + 2_000;
}

/** The first event's fields, with those an older bridge leaves out filled in. */
export interface ReadyInfo {
  /** The protocol's number: 1 for a bridge that does not say. */
  readonly protocol: number;
  readonly version: string | undefined;
  /** The stack that plays, when the bridge says. */
  readonly stack: ReadyEvent['stack'] | undefined;
  readonly features: readonly Feature[];
  /** The event as it came. */
  readonly event: ReadyEvent;
}

export interface NoteInfo {
  readonly text: string;
  /** When the client read it. */
  readonly time: Date;
}

export interface RestartInfo {
  /** How the previous bridge ended. */
  readonly exit: ExitInfo;
  /** The new bridge's `ready`. */
  readonly ready: ReadyInfo;
  /** Restarts within the policy's window, this one included (a start after the bridge left on its own is not counted). */
  readonly restarts: number;
}

/** The bridge ended on its own with status 0: on purpose, not a crash. */
export interface LeftInfo {
  /**
   * `idle`: no command came for the bridge's idle time (15 minutes) and no channel was open,
   * so it let the radio go. `other`: another ending with status 0, such as a host that left
   * its output unread for a minute.
   */
  readonly cause: 'idle' | 'other';
  /** The bridge's last note before it left, e.g. "простой 901 с — завершаюсь, чтобы не занимать эфир". */
  readonly note: string | undefined;
  readonly exit: ExitInfo;
}

export interface BridgeOptions extends Omit<StartOptions, 'bridgePath'> {
  /** Path of the `trelmo-bridge` executable; when absent, `resolveBridgeBinary()` finds it. */
  bridgePath?: string | undefined;
  /** Restarts of a bridge that dies on its own; false: never. Default 5 within 3 minutes. */
  restart?: RestartOptions | false | undefined;
  /** How long `close()` waits for the bridge to exit before SIGTERM, and again before SIGKILL. Default 2 s. */
  closeGraceMs?: number | undefined;
  /** Bytes in flight and piece size of channels. */
  channel?: ChannelOptions | undefined;
}

/** Every call takes a signal and a time limit. */
export interface CallOptions {
  signal?: AbortSignal | undefined;
  /** Milliseconds; each call has its own default. */
  timeoutMs?: number | undefined;
}

export interface ScanOptions extends CallOptions {
  /** How long to search, 1..30. Default 8. */
  seconds?: number | undefined;
}

export interface ConnectOptions extends CallOptions {
  /** True for a reconnect the host starts on its own: the bridge then never removes a pairing. */
  auto?: boolean | undefined;
}

export interface BridgeEventMap {
  /** A progress line from the bridge, in Russian, with the time it came. */
  note: [NoteInfo];
  /** Every event the bridge writes, as it comes. */
  event: [Event];
  /** The bridge died without `close()`. A restart follows unless the policy is used up. */
  exit: [ExitInfo];
  /**
   * The bridge left on its own (status 0), most often at its idle limit. It is not restarted at
   * once and not counted as a crash: the next call starts a new one.
   */
  left: [LeftInfo];
  /** A new bridge is ready after one died, or after one left and a call needed it. */
  restart: [RestartInfo];
  /** The bridge died and is not started again: the restarts are used up, or the restart failed. */
  'gave-up': [BridgeError];
}

/** What a request made of an event: its final answer, one it keeps, or none of its business. */
type Settle = 'settled' | 'taken' | 'ignored';

interface Request {
  readonly id: number;
  readonly kind: string;
  /** A `send` of this channel. */
  readonly channel?: Channel;
  /** Takes an event meant for it (by id, or by kind from a bridge without ids). */
  handle(event: Event): Settle;
  fail(error: Error): void;
}

/**
 * `stopped`: the bridge left on its own and the next call starts one; `restarting`: one is being
 * started (after a crash, or for a call after it left).
 */
type State = 'running' | 'restarting' | 'stopped' | 'closing' | 'closed' | 'failed';

// The note the bridge writes just before it exits at its idle limit.
const kIdleNote = /^простой \d+ с — завершаюсь/;

function errorFrom(event: ErrorEvent | ClosedEvent, before?: ErrorEvent): BridgeError {
  if (event.t === 'error') {
    return new BridgeError(event.code ?? 'error', event.error, { status: event.status });
  }
  return new BridgeError(event.code ?? before?.code ?? 'closed', before?.error ?? event.reason, {
    status: event.status ?? before?.status,
    recovered: event.recovered,
    reason: event.reason,
  });
}

// A connect stopped at one of its checks leaves an open channel open.
const kCheckCodes: ReadonlySet<string> = new Set(['permission-pending', 'permission-denied', 'adapter-off', 'unknown-address']);
// The same, told by the reason for a bridge without codes.
const kCheckReasons: ReadonlySet<string> = new Set(['нет разрешения', 'Bluetooth на Маке выключен', 'неизвестный адрес']);

function stoppedAtCheck(error: BridgeError): boolean {
  return kCheckCodes.has(error.code) || (error.reason !== undefined && kCheckReasons.has(error.reason));
}

/** The error an aborted call rejects with: code `aborted`, the signal's reason as `cause`. */
function abortError(kind: string, signal: AbortSignal): BridgeError {
  return new BridgeError('aborted', `${kind} aborted`, { cause: signal.reason });
}

/** What a call needs besides its command. */
interface CallSpec<T> {
  readonly timeoutMs: number;
  readonly signal: AbortSignal | undefined;
  /** Makes the handler of the events meant for this call. */
  readonly answer: (settle: { resolve: (value: T) => void; reject: (error: Error) => void }) => (event: Event) => Settle;
  /** Undoes what can be undone when the call is aborted or runs out of time. */
  readonly onGiveUp?: () => void;
  /** Called at once when the call has settled, however it did. */
  readonly onSettled?: () => void;
  /** The kinds of event this call takes from a bridge without request ids. */
  readonly legacyKinds: readonly Event['t'][];
}

function readyInfo(event: ReadyEvent): ReadyInfo {
  const loose = event as Partial<ReadyEvent>;
  return {
    protocol: typeof loose.protocol === 'number' ? loose.protocol : 1,
    version: typeof loose.version === 'string' ? loose.version : undefined,
    stack: loose.stack,
    features: Array.isArray(loose.features) ? loose.features : [],
    event,
  };
}

/**
 * A bridge process: started on a private socket, restarted when it dies, and spoken to with
 * typed calls. Use `Bridge.start()`; end it with `close()`.
 */
export class Bridge extends EventEmitter<BridgeEventMap> {
  private connection: BridgeConnection;
  private info: ReadyInfo;
  private state: State = 'running';
  private nextId = 1;
  private readonly requests = new Map<number, Request>();
  private channel: Channel | undefined;
  /**
   * A channel the host let go while a connect was pending: a `disconnect` then could end the
   * newer attempt instead. It is ended once no connect is pending, unless the bridge dropped
   * it meanwhile.
   */
  private owed: Channel | undefined;
  private readonly scans = new Set<Scan>();
  private readonly policy: RestartPolicy | undefined;
  private restartTimer: NodeJS.Timeout | undefined;
  /** A restart under way: settles once its bridge is adopted, or stopped when no longer wanted. */
  private starting: Promise<void> | undefined;
  private liveWaiters: Array<{ resolve: () => void; reject: (error: Error) => void }> = [];
  private closing: Promise<void> | undefined;
  /** How the bridge that left on its own ended, while none runs. */
  private leftWith: ExitInfo | undefined;
  /** The running bridge's latest event, when it was a note: its last words, once it has exited. */
  private lastNote: string | undefined;
  private readonly options: BridgeOptions & StartOptions;

  private constructor(connection: BridgeConnection, options: BridgeOptions & StartOptions) {
    super();
    this.options = options;
    this.connection = connection;
    this.info = readyInfo(connection.ready);
    this.policy = options.restart === false ? undefined : new RestartPolicy(options.restart ?? {});
    this.adopt(connection);
  }

  /** Starts a bridge and resolves once it is ready; rejects with a `BridgeStartError`. */
  static async start(options: BridgeOptions = {}): Promise<Bridge> {
    const resolved = { ...options, bridgePath: resolveBridgeBinary({ bridgePath: options.bridgePath }) };
    return new Bridge(await BridgeConnection.start(resolved), resolved);
  }

  /** The running bridge's `ready`. */
  get ready(): ReadyInfo {
    return this.info;
  }

  /** The running bridge's process id; undefined while none runs. */
  get pid(): number | undefined {
    return this.state === 'running' || this.state === 'closing' ? this.connection.pid : undefined;
  }

  /** Whether the running bridge has an optional behaviour. */
  has(feature: Feature): boolean {
    return this.info.features.includes(feature);
  }

  /** The open channel, if any. */
  get currentChannel(): Channel | undefined {
    return this.channel;
  }

  /**
   * Scans: iterate it for each device as it is found or changes, or await it for the list at
   * `scan-done`. Aborting stops the search.
   */
  scan(options: ScanOptions = {}): Scan {
    // The bridge reads only whole seconds (anything else as its default of 8).
    const seconds = Math.round(options.seconds ?? 8);
    const scan = Scan.make();
    const signal = options.signal;
    const done = this.call<Device[]>('scan', { t: 'scan', seconds }, {
      timeoutMs: options.timeoutMs ?? defaultScanTimeoutMs(Math.min(30, Math.max(1, seconds))),
      signal,
      answer: (settle) => {
        let failure: ErrorEvent | undefined;
        return (event) => {
          if (event.t === 'scan-done') {
            if (failure && !this.has('request-ids')) settle.reject(errorFrom(failure));
            else settle.resolve(scan.devices());
            return 'settled';
          }
          if (event.t === 'error') {
            // With ids this is the final answer (a refused scan); without, a scan-done follows
            // when a scan was running.
            if (this.has('request-ids')) {
              settle.reject(errorFrom(event));
              return 'settled';
            }
            failure = event;
            return 'taken';
          }
          return this.commonAnswer(event, settle);
        };
      },
      onGiveUp: () => this.write({ t: 'stop-scan' }),
      legacyKinds: ['scan-done', 'error'],
    });
    // An abort ends the iteration at once, not a turn later when the call has settled. Nothing
    // is added to a signal already aborted (the call has rejected), and nothing stays on it.
    const onAbort = (): void => scan.end(abortError('scan', signal!));
    if (signal && !signal.aborted) signal.addEventListener('abort', onAbort, { once: true });
    this.scans.add(scan);
    const forget = (): void => {
      this.scans.delete(scan);
      signal?.removeEventListener('abort', onAbort);
    };
    done.then(forget, forget);
    scan.bind(done);
    return scan;
  }

  /** Stops a running search; the scan's own answer still comes. */
  async stopScan(options: CallOptions = {}): Promise<void> {
    await this.doneCall('stop-scan', options);
  }

  /**
   * Connects to the phone's robot service. Resolves to the channel, or rejects with a
   * `BridgeError` carrying the bridge's code, Russian text, `status` and `recovered`.
   * Aborting (code `aborted`) or running out of time (code `timeout`) sends `disconnect`.
   *
   * A channel already open is ended by the bridge once this connect passes its checks
   * (permission, adapter, address), and ends here too with `'remote-close'` code `superseded`:
   * at that moment with a bridge that has the `drop-notice` feature, else when this connect
   * settles. A connect refused at a check leaves it open.
   */
  connect(address: string, options: ConnectOptions = {}): Promise<Channel> {
    const command: { t: 'connect'; addr: string; auto?: boolean } = { t: 'connect', addr: address };
    if (options.auto !== undefined) command.auto = options.auto;
    return this.call<Channel>('connect', command, {
      timeoutMs: options.timeoutMs ?? DEFAULT_CONNECT_TIMEOUT_MS,
      signal: options.signal,
      answer: (settle) => {
        let failure: ErrorEvent | undefined;
        return (event) => {
          switch (event.t) {
            case 'connected':
              settle.resolve(this.openChannel(event.addr || address));
              return 'settled';
            case 'error':
              failure = event;
              return 'taken';
            case 'closed': {
              const error = errorFrom(event, failure);
              // A bridge without the drop notice is guessed at: past its checks, the attempt
              // ended the channel open before it.
              if (!this.saysDrops && !stoppedAtCheck(error)) this.supersedeChannel();
              settle.reject(error);
              return 'settled';
            }
            case 'done':
              // Replaced by a later command after it passed its checks.
              if (!this.saysDrops) this.supersedeChannel();
              return this.commonAnswer(event, settle);
            default:
              return this.commonAnswer(event, settle);
          }
        };
      },
      onGiveUp: () => {
        // The disconnect ends the channel open before this attempt as well.
        this.supersedeChannel();
        this.write({ t: 'disconnect' });
      },
      // A channel let go meanwhile is ended now, unless the bridge ended it already.
      onSettled: () => this.settleOwed(),
      legacyKinds: ['connected', 'error', 'closed'],
    });
  }

  /** Asks the bridge to pair; `ok` means go on and `connect`, and tell the user to watch the phone. */
  pair(address: string, options: CallOptions = {}): Promise<PairResultEvent> {
    return this.call<PairResultEvent>('pair', { t: 'pair', addr: address }, {
      timeoutMs: options.timeoutMs ?? DEFAULT_ANSWER_TIMEOUT_MS,
      signal: options.signal,
      answer: (settle) => (event) => {
        if (event.t === 'pair-result') {
          if (!this.has('request-ids') && normalizeAddress(event.addr) !== normalizeAddress(address)) return 'ignored';
          settle.resolve(event);
          return 'settled';
        }
        return this.commonAnswer(event, settle);
      },
      legacyKinds: ['pair-result'],
    });
  }

  /** What the bridge is doing now. Needs the `status` feature. */
  status(options: CallOptions = {}): Promise<StatusEvent> {
    if (!this.has('status')) {
      return Promise.reject(new BridgeError('not-supported', 'this bridge has no status command'));
    }
    return this.call<StatusEvent>('status', { t: 'status' }, {
      timeoutMs: options.timeoutMs ?? DEFAULT_ANSWER_TIMEOUT_MS,
      signal: options.signal,
      answer: (settle) => (event) => {
        if (event.t === 'status') {
          settle.resolve(event);
          return 'settled';
        }
        return this.commonAnswer(event, settle);
      },
      legacyKinds: ['status'],
    });
  }

  /** Ends the current attempt or channel. With request ids, resolves once the bridge handled it. */
  /**
   * Ends the current attempt or channel. An open `Channel` ends at once, cleanly (`'end'`,
   * `'finish'`, `'close'`; no `'remote-close'`, no `'error'`), and bytes it still had to write
   * are dropped. A `connect` still pending is answered as replaced (code `superseded`). With
   * request ids, resolves once the bridge handled it.
   */
  async disconnect(options: CallOptions = {}): Promise<void> {
    // The disconnect ends whatever the bridge has, a channel let go earlier too.
    this.owed = undefined;
    this.dropChannel();
    await this.doneCall('disconnect', options);
  }

  /**
   * Ends the bridge: its socket is closed (it exits at once), then SIGTERM and SIGKILL follow
   * after the grace time. Resolves once the process has ended; never leaves it behind.
   */
  close(): Promise<void> {
    if (this.closing) return this.closing;
    this.state = 'closing';
    clearTimeout(this.restartTimer);
    const closed = new BridgeError('bridge-closed', 'the bridge was closed');
    const busy = this.channel !== undefined || this.owed !== undefined || this.connectPending();
    this.owed = undefined;
    this.dropChannel();
    this.failAll(closed);
    for (const waiter of this.liveWaiters.splice(0)) waiter.reject(closed);
    // The channel is closed before the bridge exits, rather than left to the exit.
    if (busy) this.write({ t: 'disconnect' });
    this.closing = Promise.all([this.connection.stop(this.options.closeGraceMs ?? 2_000), this.starting]).then(() => {
      this.state = 'closed';
    });
    return this.closing;
  }

  // ---- requests ----

  private async doneCall(kind: 'stop-scan' | 'disconnect', options: CallOptions): Promise<void> {
    if (!this.has('request-ids')) {
      await this.live();
      this.write({ t: kind });
      return;
    }
    await this.call<void>(kind, { t: kind }, {
      timeoutMs: options.timeoutMs ?? DEFAULT_ANSWER_TIMEOUT_MS,
      signal: options.signal,
      answer: (settle) => (event) => {
        if (event.t === 'done') {
          settle.resolve();
          return 'settled';
        }
        return this.commonAnswer(event, settle);
      },
      legacyKinds: [],
    });
  }

  /** The answers any command may get with an id: `rejected`, and `done` when it was replaced. */
  private commonAnswer(event: Event, settle: { reject: (error: Error) => void }): Settle {
    if (event.t === 'rejected') {
      settle.reject(new BridgeError(event.code, event.text));
      return 'settled';
    }
    if (event.t === 'done') {
      settle.reject(new BridgeError(event.code ?? 'superseded', 'replaced by a later command'));
      return 'settled';
    }
    return 'ignored';
  }

  /**
   * Sends one command and settles by what `answer` makes of the events meant for it. Without
   * request ids, events are offered by kind (`legacyKinds`) to the oldest request of that kind.
   */
  private call<T>(
    kind: string,
    command: { t: string; id?: RequestId; [key: string]: unknown },
    spec: CallSpec<T>,
  ): Promise<T> {
    const { timeoutMs, signal, answer, onGiveUp, onSettled, legacyKinds } = spec;
    return new Promise<T>((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortError(kind, signal));
        return;
      }
      const id = this.nextId++;
      let timer: NodeJS.Timeout | undefined;
      const finish = (): void => {
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        this.requests.delete(id);
        onSettled?.();
      };
      const settle = {
        resolve: (value: T) => {
          finish();
          resolve(value);
        },
        reject: (error: Error) => {
          finish();
          reject(error);
        },
      };
      const giveUp = (error: Error): void => {
        if (!this.requests.has(id)) return;
        if (this.state === 'running') onGiveUp?.();
        settle.reject(error);
      };
      const onAbort = (): void => giveUp(abortError(kind, signal!));
      const handler = answer(settle);
      const request: Request = {
        id,
        kind,
        handle: (event) => {
          if (this.has('request-ids') || legacyKinds.includes(event.t)) return handler(event);
          return 'ignored';
        },
        fail: (error) => settle.reject(error),
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      timer = setTimeout(
        () => giveUp(new BridgeError('timeout', `no answer to ${kind} within ${timeoutMs / 1000} s`)),
        timeoutMs,
      );
      this.live().then(() => {
        if (!this.requests.has(id)) return; // aborted or timed out meanwhile
        this.write(this.has('request-ids') ? { ...command, id } : command);
      }, settle.reject);
      // Registered before the write so that no answer can be missed; taken out on settling.
      this.requests.set(id, request);
    });
  }

  private write(command: object): boolean {
    if (this.state !== 'running' && this.state !== 'closing') return false;
    return this.connection.write(command);
  }

  /** Resolves when a bridge is running (at once, or after a restart); rejects when none will be. */
  private live(): Promise<void> {
    if (this.state === 'running') return Promise.resolve();
    if (this.state === 'stopped') {
      // The bridge left on its own: this call is the first that needs it again.
      this.state = 'restarting';
      this.startAgain(this.leftWith ?? { exitCode: 0, signal: null, stderr: [] }, false);
    }
    if (this.state === 'restarting') {
      return new Promise((resolve, reject) => this.liveWaiters.push({ resolve, reject }));
    }
    return Promise.reject(new BridgeError(this.state === 'failed' ? 'bridge-exited' : 'bridge-closed', `the bridge is ${this.state}`));
  }

  // ---- events ----

  private adopt(connection: BridgeConnection): void {
    // Events that came with `ready` (the note naming the stack) are handed on once the caller
    // of start() has had its turn to listen.
    this.lastNote = undefined;
    setImmediate(() => connection.attach((event) => this.dispatch(event)));
    // The exit is judged once every event before it has been read: the last may say why.
    void Promise.all([connection.exited, connection.socketClosed]).then(([info]) => this.exited(connection, info));
    connection.socket.once('close', () => {
      // A bridge that closed its socket but lives on is of no use: end it, and its exit follows.
      if (connection === this.connection && this.state === 'running' && !connection.hasExited) {
        void connection.stop(this.options.closeGraceMs ?? 2_000);
      }
    });
  }

  private dispatch(event: Event): void {
    this.lastNote = event.t === 'note' ? event.text : undefined;
    this.emit('event', event);
    switch (event.t) {
      case 'note':
        this.emit('note', { text: event.text, time: new Date() });
        return;
      case 'device':
        for (const scan of this.scans) scan.add(event);
        return;
      case 'data':
        this.channel?.receive(Buffer.from(event.b64, 'base64'));
        return;
      default:
        break;
    }
    const id = (event as { id?: unknown }).id;
    if (this.has('request-ids')) {
      if (id !== undefined) {
        const request = typeof id === 'number' ? this.requests.get(id) : undefined;
        if (request && request.handle(event) === 'settled') this.requests.delete(id as number);
        return;
      }
    } else {
      // Without ids an answer goes to the oldest request that takes its kind.
      for (const [key, request] of this.requests) {
        const outcome = request.handle(event);
        if (outcome === 'settled') this.requests.delete(key);
        if (outcome !== 'ignored') return;
      }
    }
    // Nobody asked for it: the channel's end (the phone closed it, or, with the drop notice, a
    // later connect dropped it), or a failed write of the channel.
    if (event.t === 'closed') {
      this.owed = undefined;
      this.endChannel(errorFrom(event));
    } else if (event.t === 'error' && event.code === 'write-failed' && this.channel) {
      this.channel.fail(errorFrom(event));
    }
  }

  /** Whether the bridge says when it drops a channel for a later connect (with an id). */
  private get saysDrops(): boolean {
    return this.has('request-ids') && this.has('drop-notice');
  }

  private connectPending(): boolean {
    for (const request of this.requests.values()) if (request.kind === 'connect') return true;
    return false;
  }

  /** The bridge ended the open channel: it is no longer current, and its stream ends cleanly. */
  private endChannel(reason: BridgeError): void {
    const channel = this.channel;
    this.channel = undefined;
    if (!channel) return;
    this.forgetSends(channel);
    channel.finish(reason);
  }

  /** Ends the open channel here; the caller ends it on the bridge's side (disconnect, close). */
  private dropChannel(): void {
    const channel = this.channel;
    this.channel = undefined;
    if (!channel) return;
    this.forgetSends(channel);
    channel.finish();
  }

  /** A bridge without the drop notice is taken to have ended the open channel for a later connect. */
  private supersedeChannel(): void {
    this.owed = undefined;
    this.endChannel(new BridgeError('superseded', 'the channel was ended by a later connect'));
  }

  /** The host let `channel` go (destroyed it, or its write failed): end it on the bridge's side when that is safe. */
  private release(channel: Channel): void {
    this.forgetSends(channel);
    // Not current: the bridge ended it already, and a disconnect now could only end a newer
    // attempt or channel.
    if (this.channel !== channel) return;
    this.channel = undefined;
    if (this.connectPending()) this.owed = channel;
    else this.write({ t: 'disconnect' });
  }

  /** Once no connect is pending, a channel let go meanwhile that the bridge still has is ended. */
  private settleOwed(): void {
    if (this.owed === undefined || this.connectPending()) return;
    this.owed = undefined;
    this.write({ t: 'disconnect' });
  }

  /** Forgets the unanswered sends of `channel`: their late answers concern nobody. */
  private forgetSends(channel: Channel): void {
    for (const [id, request] of this.requests) if (request.channel === channel) this.requests.delete(id);
  }

  private openChannel(address: string): Channel {
    // The bridge closed the earlier channel itself when this attempt passed its checks.
    this.supersedeChannel();
    const acknowledged = this.has('send-ack') && this.has('request-ids');
    const channel = Channel.open(
      address,
      {
        acknowledged,
        send: (b64, onSent) => {
          if (!acknowledged) return this.write({ t: 'send', b64 });
          const id = this.nextId++;
          this.requests.set(id, {
            id,
            kind: 'send',
            channel,
            handle: (event) => {
              if (event.t === 'sent') {
                onSent();
                return 'settled';
              }
              if (event.t === 'error' || event.t === 'rejected') {
                this.sendFailed(channel, event.t === 'error' ? errorFrom(event) : new BridgeError(event.code, event.text));
                return 'settled';
              }
              return 'ignored';
            },
            fail: (error) => channel.fail(error),
          });
          return this.write({ t: 'send', b64, id });
        },
        drained: () =>
          new Promise<void>((resolve) => {
            const socket = this.connection.socket;
            const done = (): void => {
              socket.off('drain', done);
              socket.off('close', done);
              resolve();
            };
            socket.on('drain', done);
            socket.on('close', done);
          }),
        release: (gone) => this.release(gone),
      },
      this.options.channel,
    );
    this.channel = channel;
    return channel;
  }

  /** A `send` of `channel` was refused or failed. */
  private sendFailed(channel: Channel, error: BridgeError): void {
    // A channel the bridge ended already is over cleanly: a late answer changes nothing.
    if (this.channel !== channel) return;
    if (error.code === 'no-channel') {
      // The bridge has no channel, and said nothing (a bridge without the drop notice, when a
      // later connect dropped it): the channel ends, without an error.
      this.owed = undefined;
      this.endChannel(
        this.connectPending()
          ? new BridgeError('superseded', 'the channel was ended by a later connect')
          : new BridgeError('no-channel', error.message),
      );
      return;
    }
    channel.fail(error);
  }

  private failAll(error: Error): void {
    const requests = [...this.requests.values()];
    this.requests.clear();
    this.owed = undefined;
    const channel = this.channel;
    this.channel = undefined;
    for (const request of requests) if (request.kind !== 'send') request.fail(error);
    channel?.fail(error);
  }

  // ---- supervision ----

  private exited(connection: BridgeConnection, info: ExitInfo): void {
    if (connection !== this.connection || this.state !== 'running') return;
    if (info.exitCode === 0) {
      // An ending the bridge chose (its idle limit above all) is no crash: nothing is
      // restarted now, the next call starts a bridge, and the restart policy does not count it.
      const idle = this.lastNote !== undefined && kIdleNote.test(this.lastNote);
      this.state = 'stopped';
      this.leftWith = info;
      this.failAll(new BridgeError('bridge-exited', idle ? 'the bridge left after its idle time' : `the bridge ended (${describeExit(info)})`));
      this.emit('left', { cause: idle ? 'idle' : 'other', note: this.lastNote, exit: info });
      return;
    }
    this.state = 'restarting';
    this.failAll(new BridgeError('bridge-exited', `the bridge ended (${describeExit(info)})`));
    this.emit('exit', info);
    this.scheduleRestart(info);
  }

  private scheduleRestart(info: ExitInfo): void {
    // An 'exit' listener may have closed the bridge: then nothing is started.
    if (this.state !== 'restarting') return;
    const delay = this.policy?.next(Date.now());
    if (delay === undefined) {
      const used = this.policy ? ` after ${this.policy.maxRestarts} restarts within ${this.policy.windowMs / 1000} s` : '';
      this.giveUp(new BridgeError('bridge-exited', `the bridge ended (${describeExit(info)}) and is not restarted${used}`));
      return;
    }
    this.restartTimer = setTimeout(() => this.startAgain(info, true), delay);
  }

  /**
   * Starts a bridge in place of the one that ended. `afterCrash`: a failed start is retried
   * within the restart policy; otherwise (a start for a call after the bridge left on its own)
   * it fails the calls waiting and the next call tries again.
   */
  private startAgain(info: ExitInfo, afterCrash: boolean): void {
    this.starting = BridgeConnection.start(this.options).then(
      async (connection) => {
        if (this.state !== 'restarting') {
          // Closed meanwhile: close() waits for this one to end too.
          await connection.stop(this.options.closeGraceMs ?? 2_000);
          return;
        }
        this.connection = connection;
        this.info = readyInfo(connection.ready);
        this.state = 'running';
        this.leftWith = undefined;
        this.adopt(connection);
        for (const waiter of this.liveWaiters.splice(0)) waiter.resolve();
        this.emit('restart', { exit: info, ready: this.info, restarts: this.policy?.used(Date.now()) ?? 0 });
      },
      (error: unknown) => {
        if (this.state !== 'restarting') return;
        if (!afterCrash) {
          this.state = 'stopped';
          const failure = error instanceof Error ? error : new BridgeError('start-failed', String(error));
          for (const waiter of this.liveWaiters.splice(0)) waiter.reject(failure);
          return;
        }
        const start = error as { exitCode?: number | null; signal?: NodeJS.Signals | null; stderr?: readonly string[] };
        this.scheduleRestart({ exitCode: start.exitCode ?? null, signal: start.signal ?? null, stderr: start.stderr ?? [] });
      },
    );
  }

  private giveUp(error: BridgeError): void {
    this.state = 'failed';
    for (const waiter of this.liveWaiters.splice(0)) waiter.reject(error);
    this.emit('gave-up', error);
  }
}

/**
 * A running scan: an async iterable of devices as they are found or change, and a promise of
 * the folded list at `scan-done`.
 */
export class Scan implements AsyncIterable<Device>, PromiseLike<Device[]> {
  private result!: Promise<Device[]>;
  private readonly folder = new DeviceFolder();
  private readonly queue: Device[] = [];
  private wake: (() => void) | undefined;
  private finished = false;
  private failure: unknown;

  private constructor() {}

  /** @internal Made by `Bridge.scan()`. */
  static make(): Scan {
    return new Scan();
  }

  /** @internal One `device` event while the scan runs. */
  add(event: DeviceEvent): void {
    const device = this.folder.add(event);
    if (!device) return;
    this.queue.push(device);
    this.wake?.();
  }

  /** @internal The devices so far, one per address. */
  devices(): Device[] {
    return this.folder.list();
  }

  /** @internal */
  bind(result: Promise<Device[]>): void {
    this.result = result;
    result.then(
      () => this.end(),
      (failure: unknown) => this.end(failure ?? new BridgeError('bridge-exited', 'scan failed')),
    );
  }

  /** @internal The scan is over: successfully without a failure. */
  end(failure?: unknown): void {
    if (this.finished) return;
    this.finished = true;
    this.failure = failure;
    this.wake?.();
  }

  then<A = Device[], B = never>(
    onFulfilled?: ((devices: Device[]) => A | PromiseLike<A>) | null,
    onRejected?: ((reason: unknown) => B | PromiseLike<B>) | null,
  ): Promise<A | B> {
    return this.result.then(onFulfilled, onRejected);
  }

  async *[Symbol.asyncIterator](): AsyncIterator<Device> {
    for (;;) {
      // An aborted or failed scan throws at once, without the devices still queued.
      if (this.finished && this.failure !== undefined) throw this.failure;
      const next = this.queue.shift();
      if (next) {
        yield next;
        continue;
      }
      if (this.finished) {
        if (this.failure !== undefined) throw this.failure;
        return;
      }
      await new Promise<void>((resolve) => (this.wake = resolve));
      this.wake = undefined;
    }
  }
}
