import { strict as assert } from 'node:assert';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { Bridge, BridgeStartError, type LeftInfo, type RestartInfo } from 'trelmo-bridge-client';
import {
  assertNoneLeft,
  bridgePath,
  closeBridge,
  fakeBridgePath,
  FakeBridges,
  isRunning,
  once,
  startBridge,
  world,
} from './helpers.js';

after(assertNoneLeft);

describe('a bridge that starts', () => {
  test('ready: its fields are exposed, the stack note follows, and the socket directory is gone', async () => {
    const temporary = mkdtempSync(join(tmpdir(), 'client-test-'));
    const savedTmp = process.env['TMPDIR'];
    process.env['TMPDIR'] = temporary;
    try {
      const bridge = await startBridge({ world: world('echo.json') });
      const note = await new Promise<string>((resolve) => bridge.once('note', (n) => resolve(n.text)));
      assert.match(note, /^стек Bluetooth: симуляция, мир .*echo\.json$/);
      assert.equal(bridge.ready.event.backend, 'macos');
      if (bridge.ready.protocol >= 2) {
        assert.equal(bridge.ready.stack, 'sim');
        assert.ok(bridge.ready.version);
      }
      // Connected: the socket's name and its directory have served their purpose.
      assert.deepEqual(readdirSync(temporary), []);
      const pid = bridge.pid!;
      await closeBridge(bridge);
      assert.equal(isRunning(pid), false);
    } finally {
      if (savedTmp === undefined) delete process.env['TMPDIR'];
      else process.env['TMPDIR'] = savedTmp;
      rmSync(temporary, { recursive: true, force: true });
    }
  });

});

describe('starting the bridge', { concurrency: true }, () => {
  test('the socket is owner-only in an owner-only directory, the options are passed through', async () => {
    const error = await Bridge.start({
      bridgePath: fakeBridgePath,
      world: '/some/world.json',
      trace: '/some/trace.jsonl',
      traceData: true,
      args: ['--extra'],
      env: { ...process.env, FAKE_BRIDGE: 'report' },
    }).then(
      () => assert.fail('a bridge that exits with 2 must not start'),
      (failure: unknown) => failure,
    );
    assert.ok(error instanceof BridgeStartError);
    assert.equal(error.exitCode, 2);
    assert.equal(error.code, 'start-failed');
    const [argv, modes, worldLine] = error.stderr;
    assert.match(argv ?? '', /^argv \["--socket",".*\/bridge\.sock","--trace","\/some\/trace\.jsonl","--trace-data","--extra"\]$/);
    assert.equal(modes, 'socket 600 directory 700');
    assert.equal(worldLine, 'world /some/world.json');
  });

  test('a bad world: rejected with exit status 2 and the bridge\'s own words', async () => {
    await assert.rejects(Bridge.start({ bridgePath, world: world('no-such-world.json') }), (error: unknown) => {
      assert.ok(error instanceof BridgeStartError);
      assert.equal(error.exitCode, 2);
      assert.match(error.stderr.join('\n'), /world file .*no-such-world\.json/);
      assert.match(error.message, /exit status 2/);
      return true;
    });
  });

  test('a missing binary', async () => {
    await assert.rejects(Bridge.start({ bridgePath: '/nonexistent/trelmo-bridge' }), (error: unknown) => {
      assert.ok(error instanceof BridgeStartError);
      assert.match(error.message, /cannot start \/nonexistent\/trelmo-bridge: .*ENOENT/);
      assert.equal((error.cause as NodeJS.ErrnoException).code, 'ENOENT');
      return true;
    });
  });

  test('no ready in time: rejected, and the silent process is ended', async () => {
    await assert.rejects(
      Bridge.start({ bridgePath: fakeBridgePath, env: { ...process.env, FAKE_BRIDGE: 'silent' }, startTimeoutMs: 300 }),
      (error: unknown) => {
        assert.ok(error instanceof BridgeStartError);
        assert.match(error.message, /did not say ready within 0.3 s/);
        assert.equal(error.signal, 'SIGKILL');
        return true;
      },
    );
  });
});

/** A bridge of `fakes` started and ready, with `options`. */
async function startFake(fakes: FakeBridges, options: Partial<Parameters<typeof Bridge.start>[0]> = {}): Promise<Bridge> {
  const starting = Bridge.start({ ...fakes.options, ...options });
  (await fakes.next()).order('ready');
  return starting;
}

const kSupervision = ['exit', 'left', 'restart', 'gave-up'] as const;

/** The names of the supervision events `bridge` emits from now on. */
function supervision(bridge: Bridge): string[] {
  const seen: string[] = [];
  for (const name of kSupervision) bridge.on(name, () => seen.push(name));
  return seen;
}

/** The next supervision event's name and value. */
function nextSupervision(bridge: Bridge): Promise<[string, unknown]> {
  return new Promise((resolve) => {
    for (const name of kSupervision) bridge.once(name, (value: unknown) => resolve([name, value]));
  });
}

describe('a bridge that leaves on its own with status 0', { concurrency: true }, () => {
  for (const { order, cause, note } of [
    { order: 'idle', cause: 'idle', note: 'простой 901 с — завершаюсь, чтобы не занимать эфир' },
    { order: 'exit 0', cause: 'other', note: 'стек Bluetooth: симуляция, мир fake' },
  ] as const) {
    test(`${order}: no crash, nothing restarted until a call needs a bridge, and that start is not counted`, async () => {
      const fakes = await FakeBridges.create();
      // No restarts allowed at all: an ending taken for a crash would give up.
      const bridge = await startFake(fakes, { restart: { maxRestarts: 0 } });
      try {
        const seen = supervision(bridge);
        const ended = nextSupervision(bridge);
        fakes.started[0]!.order(order);
        const [name, value] = await ended;
        assert.equal(name, 'left');
        const info = value as LeftInfo;
        assert.deepEqual([info.cause, info.note, info.exit.exitCode, info.exit.signal], [cause, note, 0, null]);
        assert.deepEqual(seen, ['left']);
        assert.equal(bridge.pid, undefined);
        assert.equal(fakes.started.length, 1);

        // The next call starts a bridge and is answered by it.
        const restarted = once<RestartInfo>(bridge, 'restart');
        const paired = bridge.pair('a4-c1-38-0f-22-10');
        const second = await fakes.next();
        second.order('ready');
        assert.equal((await paired).ok, true);
        const restart = await restarted;
        assert.equal(restart.restarts, 0);
        assert.equal(restart.exit.exitCode, 0);
        assert.equal(bridge.pid, second.pid);
        assert.deepEqual(seen, ['left', 'restart']);
      } finally {
        await bridge.close();
        fakes.close();
      }
      assert.equal(isRunning(fakes.started[1]!.pid), false);
    });
  }

  test('a start for a call that fails rejects that call; the next call tries again', async () => {
    const fakes = await FakeBridges.create();
    const bridge = await startFake(fakes, { startTimeoutMs: 60_000 });
    try {
      const ended = nextSupervision(bridge);
      fakes.started[0]!.order('idle');
      assert.equal((await ended)[0], 'left');
      const refused = bridge.pair('a4-c1-38-0f-22-10');
      (await fakes.next()).order('exit 1');
      await assert.rejects(refused, (error: unknown) => {
        assert.ok(error instanceof BridgeStartError);
        assert.equal(error.exitCode, 1);
        return true;
      });
      const paired = bridge.pair('a4-c1-38-0f-22-10');
      (await fakes.next()).order('ready');
      assert.equal((await paired).ok, true);
    } finally {
      await bridge.close();
      fakes.close();
    }
  });
});

describe('closing', () => {
  test('close() while a restart is starting a bridge waits for that bridge and ends it', async () => {
    const fakes = await FakeBridges.create();
    const bridge = await startFake(fakes, { restart: { initialDelayMs: 0 } });
    try {
      process.kill(fakes.started[0]!.pid, 'SIGKILL');
      // The restart's bridge has started and waits to be told to say ready.
      const second = await fakes.next();
      const closed = bridge.close();
      second.order('ready');
      await closed;
      assert.equal(isRunning(second.pid), false, 'the bridge being started outlived close()');
      await assert.rejects(bridge.pair('a4-c1-38-0f-22-10'), { code: 'bridge-closed' });
    } finally {
      await bridge.close();
      fakes.close();
    }
  });

  test('close() from an exit listener: nothing is restarted and nothing given up', async () => {
    const bridge = await startBridge({ world: world('echo.json'), restart: { maxRestarts: 0 } });
    const seen = supervision(bridge);
    const closed = new Promise<void>((resolve) => bridge.once('exit', () => void bridge.close().then(resolve)));
    process.kill(bridge.pid!, 'SIGKILL');
    await closed;
    assert.deepEqual(seen, ['exit']);
    await assert.rejects(bridge.pair('a4-c1-38-0f-22-10'), { code: 'bridge-closed' });
  });

  test('a bridge that ignores the end of its input and SIGTERM is killed', async () => {
    const bridge = await Bridge.start({
      bridgePath: fakeBridgePath,
      env: { ...process.env, FAKE_BRIDGE: 'stubborn' },
      closeGraceMs: 100,
      restart: false,
    });
    const pid = bridge.pid!;
    assert.equal(isRunning(pid), true);
    const exits: unknown[] = [];
    bridge.on('exit', (info) => exits.push(info));
    await bridge.close();
    assert.equal(isRunning(pid), false);
    assert.deepEqual(exits, [], 'an ending asked for by close() is no crash');
    await assert.rejects(bridge.pair('a4-c1-38-0f-22-10'), { code: 'bridge-closed' });
  });
});
