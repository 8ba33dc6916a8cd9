import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmod, mkdtemp, rm } from 'node:fs/promises';
import { createServer, type Server, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BridgeStartError } from './errors.js';
import type { Event, ReadyEvent } from './generated/protocol.js';
import { LineSplitter } from './lines.js';

/** How the bridge process is started. */
export interface StartOptions {
  /** Path of the `trelmo-bridge` executable. */
  bridgePath: string;
  /** A simulated-world file (`TRELMO_SIM_WORLD`); the platform's stack or the built-in world when absent. */
  world?: string | undefined;
  /** A trace file the bridge records its steps in (`--trace`). */
  trace?: string | undefined;
  /** Record payload bytes in the trace too (`--trace-data`). */
  traceData?: boolean | undefined;
  /** Further arguments, passed as they are. */
  args?: readonly string[] | undefined;
  /** The bridge's environment; this process's own when absent. */
  env?: NodeJS.ProcessEnv | undefined;
  /** How long the bridge may take to connect and say `ready`. Default 10 s. */
  startTimeoutMs?: number | undefined;
}

/** How a bridge process ended. */
export interface ExitInfo {
  /** Exit status, or null when a signal ended it. */
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;
  /** The last lines it wrote to standard error. */
  readonly stderr: readonly string[];
}

const kStderrLines = 20;
// Longest socket path the bridge accepts, in bytes.
const kMaxSocketPathBytes = 103;
const kSocketName = 'bridge.sock';

/** Keeps the last lines a stream wrote. */
class TailLines {
  private lines: string[] = [];
  private partial = '';

  add(text: string): void {
    const parts = (this.partial + text).split('\n');
    this.partial = parts.pop() ?? '';
    for (const line of parts) if (line.length > 0) this.lines.push(line);
    if (this.lines.length > kStderrLines) this.lines = this.lines.slice(-kStderrLines);
  }

  get(): string[] {
    return this.partial.length > 0 ? [...this.lines, this.partial].slice(-kStderrLines) : [...this.lines];
  }
}

/** A fresh owner-only directory for the socket: in the temporary directory when the path fits, else in /tmp. */
async function makePrivateDirectory(): Promise<string> {
  const bases = [...new Set([tmpdir(), '/tmp'])];
  let lastError: unknown;
  for (const base of bases) {
    // mkdtemp adds six characters.
    if (Buffer.byteLength(join(base, 'trelmo-bridge-XXXXXX', kSocketName)) > kMaxSocketPathBytes) continue;
    try {
      const directory = await mkdtemp(join(base, 'trelmo-bridge-'));
      await chmod(directory, 0o700);
      return directory;
    } catch (error) {
      lastError = error;
    }
  }
  throw new BridgeStartError('no temporary directory with a path short enough for a socket', { cause: lastError });
}

/**
 * A named pipe for a bridge on Windows, where Node has no Unix sockets: `\\.\pipe\` and a
 * name no other process guesses. It leaves nothing to remove.
 */
export function namedPipePath(pid: number, random: string): string {
  return `\\\\.\\pipe\\trelmo-bridge-${pid}-${random}`;
}

/**
 * Where the bridge connects: a named pipe on Windows, else a socket in a fresh owner-only
 * directory (`directory`, removed once the bridge has connected).
 */
export async function hostEndpoint(
  platform: NodeJS.Platform = process.platform,
): Promise<{ path: string; directory?: string }> {
  if (platform === 'win32') return { path: namedPipePath(process.pid, randomBytes(8).toString('hex')) };
  const directory = await makePrivateDirectory();
  return { path: join(directory, kSocketName), directory };
}

function listen(server: Server, path: string): Promise<void> {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(path, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

/**
 * One running bridge process and its socket, from `ready` on. Events that come before a
 * handler is attached are kept and handed over on `attach`.
 */
export class BridgeConnection {
  readonly ready: ReadyEvent;
  /** Resolves once the process has ended and its standard error is read. */
  readonly exited: Promise<ExitInfo>;
  /** Resolves once the socket has closed: every event the bridge wrote has been read. */
  readonly socketClosed: Promise<void>;
  private handler: ((event: Event) => void) | undefined;
  private held: Event[] = [];
  private exitInfo: ExitInfo | undefined;

  private constructor(
    readonly child: ChildProcess,
    readonly socket: Socket,
    ready: ReadyEvent,
    exited: Promise<ExitInfo>,
    private readonly stderr: TailLines,
  ) {
    this.ready = ready;
    this.exited = exited.then((info) => (this.exitInfo = info));
    this.socketClosed = socket.closed ? Promise.resolve() : new Promise((resolve) => socket.once('close', () => resolve()));
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** Whether the process has ended. */
  get hasExited(): boolean {
    return this.exitInfo !== undefined;
  }

  /** The last lines the bridge wrote to standard error so far. */
  stderrLines(): string[] {
    return this.stderr.get();
  }

  attach(handler: (event: Event) => void): void {
    this.handler = handler;
    const held = this.held;
    this.held = [];
    for (const event of held) handler(event);
  }

  /** Writes one command line; false when the socket's buffer is full (wait for `drain`). */
  write(command: object): boolean {
    if (this.socket.destroyed || !this.socket.writable) return false;
    return this.socket.write(JSON.stringify(command) + '\n');
  }

  /**
   * Ends the process: the end of its input first (the bridge exits at once), then SIGTERM
   * and SIGKILL, each after `graceMs`. Resolves once the process has ended.
   */
  async stop(graceMs: number): Promise<ExitInfo> {
    if (!this.socket.destroyed) this.socket.end();
    for (const signal of ['SIGTERM', 'SIGKILL'] as const) {
      if (await settlesWithin(this.exited, graceMs)) break;
      this.child.kill(signal);
    }
    const info = await this.exited;
    this.socket.destroy();
    return info;
  }

  private deliver(event: Event): void {
    if (this.handler) this.handler(event);
    else this.held.push(event);
  }

  /** Starts a bridge and resolves once it has connected and said `ready`. */
  static async start(options: StartOptions): Promise<BridgeConnection> {
    const timeoutMs = options.startTimeoutMs ?? 10_000;
    const { path: socketPath, directory } = await hostEndpoint();
    const server = createServer();
    let cleaned: Promise<void> | undefined;
    const cleanUp = (): Promise<void> => {
      // Once connected, the socket's name has served its purpose: nobody else may connect.
      // Closing the server stops listening at once (the accepted socket stays open).
      cleaned ??= (async () => {
        server.close();
        if (directory !== undefined) await rm(directory, { recursive: true, force: true });
      })();
      return cleaned;
    };
    try {
      await listen(server, socketPath);
      if (directory !== undefined) await chmod(socketPath, 0o600);
    } catch (error) {
      await cleanUp();
      throw new BridgeStartError(`cannot listen on ${socketPath}`, { cause: error });
    }

    const args = ['--socket', socketPath];
    if (options.trace !== undefined) args.push('--trace', options.trace);
    if (options.traceData) args.push('--trace-data');
    if (options.args) args.push(...options.args);
    const env = { ...(options.env ?? process.env) };
    if (options.world !== undefined) env['TRELMO_SIM_WORLD'] = options.world;

    const stderr = new TailLines();
    let child: ChildProcess;
    try {
      // Its own process group: a Ctrl-C at the host's terminal is for the host alone. The
      // bridge ends by itself when the host's end of the socket closes.
      child = spawn(options.bridgePath, args, {
        stdio: ['ignore', 'ignore', 'pipe'],
        env,
        detached: true,
        windowsHide: true, // Windows: no console window of its own
      });
    } catch (error) {
      await cleanUp();
      throw new BridgeStartError(`cannot start ${options.bridgePath}`, { cause: error });
    }
    child.stderr?.setEncoding('utf8');
    child.stderr?.on('data', (text: string) => stderr.add(text));
    let spawnError: Error | undefined;
    const exited = new Promise<ExitInfo>((resolve) => {
      child.once('error', (error) => {
        spawnError = error;
        // A process that never started has no exit to wait for.
        if (child.pid === undefined) resolve({ exitCode: null, signal: null, stderr: stderr.get() });
      });
      child.once('close', (exitCode, signal) => resolve({ exitCode, signal, stderr: stderr.get() }));
    });

    let timer: NodeJS.Timeout | undefined;
    let socket: Socket | undefined;
    // Why the start failed; the error is made once the process has ended, with its exit.
    class Failure {
      constructor(
        readonly message: string,
        readonly cause?: unknown,
      ) {}
    }
    const failure = (message: string, cause?: unknown): Failure => new Failure(message, cause);
    try {
      const connection = await new Promise<BridgeConnection>(
        (resolve, reject) => {
          timer = setTimeout(
            () => reject(failure(`the bridge did not say ready within ${timeoutMs / 1000} s`)),
            timeoutMs,
          );
          void exited.then((info) =>
            reject(
              spawnError
                ? failure(`cannot start ${options.bridgePath}: ${spawnError.message}`, spawnError)
                : failure(`the bridge ended before it was ready (${describeExit(info)})`),
            ),
          );
          server.once('connection', (connected: Socket) => {
            socket = connected;
            void cleanUp();
            let connection: BridgeConnection | undefined;
            const splitter = new LineSplitter((line) => {
              let event: Event;
              try {
                event = JSON.parse(line.toString('utf8')) as Event;
              } catch {
                return; // not JSON: the bridge never writes such a line
              }
              if (typeof event !== 'object' || event === null || typeof event.t !== 'string') return;
              if (connection) {
                connection.deliver(event);
              } else if (event.t === 'ready') {
                connection = new BridgeConnection(child, connected, event, exited, stderr);
                resolve(connection);
              } else {
                reject(failure(`the bridge's first event was ${event.t}, not ready`));
              }
            });
            connected.on('data', (chunk: Buffer) => splitter.push(chunk));
            connected.on('error', () => {}); // its end shows as the process's exit
          });
        },
      );
      await cleanUp();
      return connection;
    } catch (error) {
      // Leave no process behind whatever went wrong.
      (socket as Socket | undefined)?.destroy();
      if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
      }
      const info = await exited;
      await cleanUp().catch(() => {});
      if (!(error instanceof Failure)) throw error;
      throw new BridgeStartError(error.message, {
        exitCode: info.exitCode,
        signal: info.signal,
        stderr: info.stderr,
        cause: error.cause,
      });
    } finally {
      clearTimeout(timer);
    }
  }
}

export function describeExit(info: { exitCode: number | null; signal: NodeJS.Signals | null }): string {
  if (info.exitCode !== null) return `exit status ${info.exitCode}`;
  if (info.signal !== null) return `signal ${info.signal}`;
  return 'not started';
}

function settlesWithin(promise: Promise<unknown>, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    void promise.then(() => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}
