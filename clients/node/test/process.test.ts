import { strict as assert } from 'node:assert';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { Bridge, BridgeStartError } from 'trelmo-bridge-client';
import { assertNoneLeft, bridgePath, closeBridge, fakeBridgePath, isRunning, startBridge, world } from './helpers.js';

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

/** Processes whose command line holds `marker`. */
function processesWith(marker: string): number[] {
  const found: number[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(marker)) found.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

describe('closing', () => {
  test('close() while a restart is under way leaves no bridge behind', { skip: process.platform !== 'linux' }, async () => {
    // The bridge ignores arguments it does not know: this one marks the processes of this test.
    const marker = `--client-test-${process.pid}-${Date.now()}`;
    const bridge = await Bridge.start({ bridgePath, args: [marker], restart: { initialDelayMs: 0 } });
    assert.equal(processesWith(marker).length, 1);
    const exited = new Promise<void>((resolve) => bridge.once('exit', () => resolve()));
    process.kill(bridge.pid!, 'SIGKILL');
    await exited;
    // The restart has begun (or is about to): close now.
    await new Promise((resolve) => setTimeout(resolve, 1));
    await bridge.close();
    assert.deepEqual(processesWith(marker), []);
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
