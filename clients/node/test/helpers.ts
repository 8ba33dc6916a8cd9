import { strict as assert } from 'node:assert';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Ajv2020 } from 'ajv/dist/2020.js';

import { Bridge, type BridgeOptions } from 'trelmo-bridge-client';

// Compiled to build/test/: the package is two folders up, the repository four.
export const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const repositoryDir = resolve(packageDir, '../..');

/** The bridge under test: TRELMO_BRIDGE, else the repository's build. */
export const bridgePath = process.env['TRELMO_BRIDGE'] ?? resolve(repositoryDir, 'build/trelmo-bridge');
if (!existsSync(bridgePath)) {
  throw new Error(`no bridge at ${bridgePath}: build it (cmake --build build) or set TRELMO_BRIDGE`);
}
export const fakeBridgePath = resolve(packageDir, 'test/fixtures/fake-bridge.mjs');

export function world(name: string): string {
  const own = resolve(packageDir, 'test/worlds', name);
  return existsSync(own) ? own : resolve(repositoryDir, 'worlds', name);
}

const ajv = new Ajv2020({ strict: false, allErrors: true });
const validateEvent = ajv.compile({
  ...JSON.parse(readFileSync(resolve(repositoryDir, 'schema/protocol.schema.json'), 'utf8')),
  oneOf: undefined,
  $ref: '#/$defs/Event',
});

const started = new Set<number>();

/**
 * Starts a bridge for one test, checking every event it writes against the protocol's schema
 * (from a bridge that speaks protocol 2), and remembering each process for `assertNoneLeft`.
 */
export async function startBridge(options: Partial<BridgeOptions> = {}): Promise<Bridge & { invalid: unknown[] }> {
  const bridge = (await Bridge.start({ bridgePath, ...options })) as Bridge & { invalid: unknown[] };
  bridge.invalid = [];
  const remember = (): void => {
    if (bridge.pid !== undefined) started.add(bridge.pid);
  };
  remember();
  bridge.on('restart', remember);
  bridge.on('event', (event) => {
    if (bridge.ready.protocol >= 2 && !validateEvent(event)) bridge.invalid.push({ event, errors: validateEvent.errors });
  });
  return bridge;
}

/** Closes the bridge and checks that every event it wrote was valid. */
export async function closeBridge(bridge: Bridge & { invalid: unknown[] }): Promise<void> {
  await bridge.close();
  assert.deepEqual(bridge.invalid, []);
}

export function isRunning(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code !== 'ESRCH';
  }
}

/** Every bridge process a test of this file started has ended. */
export function assertNoneLeft(): void {
  const left = [...started].filter(isRunning);
  assert.deepEqual(left, [], `bridge processes left running: ${left.join(', ')}`);
}

/** Resolves with the first event of `name` that `emitter` emits. */
export function once<T>(emitter: { once(name: string, listener: (value: T) => void): unknown }, name: string): Promise<T> {
  return new Promise((resolve) => emitter.once(name, resolve));
}

/** One process of the fake bridge in `remote` mode, as the test drives it. */
export interface FakeProcess {
  readonly pid: number;
  /** `ready`, `idle` or `exit <status>`. */
  order(line: string): void;
}

/**
 * Starts fake bridges (`test/fixtures/fake-bridge.mjs`, mode `remote`) that report to the
 * test and do what it orders, so a test decides exactly when a bridge says ready or leaves.
 */
export class FakeBridges {
  /** Every process started so far, in order. */
  readonly started: FakeProcess[] = [];
  private readonly directory = mkdtempSync(join(tmpdir(), 'fake-bridges-'));
  private readonly path = join(this.directory, 'control.sock');
  private readonly server = createServer();
  private readonly sockets = new Set<Socket>();
  private readonly unclaimed: FakeProcess[] = [];
  private readonly waiting: Array<(fake: FakeProcess) => void> = [];

  private constructor() {
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('error', () => {});
      let report = '';
      const onData = (chunk: Buffer): void => {
        report += chunk.toString('utf8');
        const match = /^started (\d+)\n/.exec(report);
        if (!match) return;
        socket.off('data', onData);
        const fake: FakeProcess = { pid: Number(match[1]), order: (line) => socket.write(line + '\n') };
        this.started.push(fake);
        const waiter = this.waiting.shift();
        if (waiter) waiter(fake);
        else this.unclaimed.push(fake);
      };
      socket.on('data', onData);
    });
  }

  static async create(): Promise<FakeBridges> {
    const fakes = new FakeBridges();
    await new Promise<void>((resolve) => fakes.server.listen(fakes.path, resolve));
    return fakes;
  }

  /** Options that start these fakes in place of the bridge. */
  get options(): { bridgePath: string; env: NodeJS.ProcessEnv } {
    return { bridgePath: fakeBridgePath, env: { ...process.env, FAKE_BRIDGE: 'remote', FAKE_BRIDGE_CONTROL: this.path } };
  }

  /** The next process that started and was not yet taken, once it has. */
  next(): Promise<FakeProcess> {
    const fake = this.unclaimed.shift();
    return fake ? Promise.resolve(fake) : new Promise((resolve) => this.waiting.push(resolve));
  }

  close(): void {
    for (const socket of this.sockets) socket.destroy();
    this.server.close();
    rmSync(this.directory, { recursive: true, force: true });
  }
}
