import { strict as assert } from 'node:assert';
import { createHash, randomBytes } from 'node:crypto';
import { getEventListeners } from 'node:events';
import { after, describe, test } from 'node:test';

import { BridgeError, type Channel, type Device } from 'trelmo-bridge-client';
import { assertNoneLeft, closeBridge, isRunning, once, startBridge, world } from './helpers.js';

const PIXEL = 'a4-c1-38-0f-22-10';

after(assertNoneLeft);

/** Reads from the channel until `bytes` have come. */
function readBytes(channel: Channel, bytes: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const parts: Buffer[] = [];
    let got = 0;
    const onData = (chunk: Buffer): void => {
      parts.push(chunk);
      got += chunk.length;
      if (got >= bytes) {
        channel.off('data', onData);
        resolve(Buffer.concat(parts));
      }
    };
    channel.on('data', onData);
    channel.once('error', reject);
    channel.once('end', () => reject(new Error(`the channel ended after ${got} of ${bytes} bytes`)));
  });
}

// Each test runs its own bridge; the slow roads run side by side.
describe('roads on the real bridge', { concurrency: true }, () => {
  test('scan, connect, echo through the stream, pair, status, disconnect', async () => {
    const bridge = await startBridge({ world: world('echo.json') });
    try {
      const scan = bridge.scan({ seconds: 1 });
      const streamed: Device[] = [];
      for await (const device of scan) streamed.push(device);
      const devices = await scan;
      // The paired phone comes twice (paired list, then found): folded into one entry.
      assert.deepEqual(
        devices.map((d) => [d.address, d.name, d.paired]),
        [
          [PIXEL, 'Pixel 7', true],
          ['38-18-4c-d2-7e-01', '38-18-4c-d2-7e-01', false],
        ],
      );
      assert.deepEqual(streamed, devices);

      const channel = await bridge.connect(PIXEL.toUpperCase().replaceAll('-', ':'));
      assert.equal(channel.address, 'A4:C1:38:0F:22:10');
      const echo = readBytes(channel, 6);
      channel.write('hello\n');
      assert.equal((await echo).toString(), 'hello\n');

      assert.equal((await bridge.pair(PIXEL)).ok, true);
      if (bridge.has('status')) {
        const status = await bridge.status();
        assert.equal(status.phase, 'open');
        assert.equal(status.channelOpen, true);
      }
      const closed = once(channel, 'close');
      await bridge.disconnect();
      await closed;
      assert.equal(bridge.currentChannel, undefined);
      if (bridge.has('status')) assert.equal((await bridge.status()).channelOpen, false);
    } finally {
      await closeBridge(bridge);
    }
  });

  test('a stale pairing is removed and made anew: connected', async () => {
    const bridge = await startBridge({ world: world('stale-pairing.json') });
    try {
      const notes: string[] = [];
      bridge.on('note', (note) => notes.push(note.text));
      const channel = await bridge.connect(PIXEL);
      assert.equal(channel.address, PIXEL);
      assert.ok(notes.length > 0);
      const echo = readBytes(channel, 2);
      channel.write('ok');
      assert.equal((await echo).toString(), 'ok');
      // Destroying the stream disconnects.
      channel.destroy();
      assert.equal(bridge.currentChannel, undefined);
      if (bridge.has('status')) {
        const status = await bridge.status();
        assert.deepEqual([status.phase, status.channelOpen], ['idle', false]);
      }
    } finally {
      await closeBridge(bridge);
    }
  });

  test('the phone closes: the stream ends with its code', async () => {
    const bridge = await startBridge({ world: world('phone-closes.json') });
    try {
      const channel = await bridge.connect(PIXEL);
      const remoteClose = once<BridgeError>(channel, 'remote-close');
      const received: Buffer[] = [];
      channel.on('data', (chunk: Buffer) => received.push(chunk));
      await once(channel, 'end');
      assert.equal(Buffer.concat(received).toString(), 'VELTORA READY\n');
      const reason = await remoteClose;
      assert.equal(channel.remoteClose, reason);
      assert.equal(reason.reason, 'телефон закрыл соединение');
      if (bridge.has('error-codes')) assert.equal(reason.code, 'phone-closed');
      assert.equal(reason.recovered, undefined);
      await assert.rejects(
        new Promise<void>((resolve, reject) => channel.write('late', (error) => (error ? reject(error) : resolve()))),
      );
    } finally {
      await closeBridge(bridge);
    }
  });

  test('a silent phone: rejected with its code, text and recovered', async () => {
    const bridge = await startBridge({ world: world('silent-phone.json') });
    try {
      await assert.rejects(bridge.connect(PIXEL), (error: unknown) => {
        assert.ok(error instanceof BridgeError);
        assert.equal(error.reason, 'опрос служб не ответил');
        assert.equal(error.recovered, false);
        assert.match(error.message, /^телефон не ответил, какие службы он предлагает/);
        if (bridge.has('error-codes')) assert.equal(error.code, 'service-query-silent');
        return true;
      });
    } finally {
      await closeBridge(bridge);
    }
  });

  for (const { file, code, reason, scanCode, scanText } of [
    {
      file: 'adapter-off.json',
      code: 'adapter-off',
      reason: 'Bluetooth на Маке выключен',
      scanCode: 'scan-not-started',
      scanText: /^не удалось начать опрос эфира/,
    },
    {
      file: 'permission-denied.json',
      code: 'permission-denied',
      reason: 'нет разрешения',
      scanCode: 'permission-denied',
      scanText: /./,
    },
  ]) {
    test(`refused at once (${file}): connect and scan reject with the code and the text`, async () => {
      const bridge = await startBridge({ world: world(file) });
      try {
        await assert.rejects(bridge.connect(PIXEL), (error: unknown) => {
          assert.ok(error instanceof BridgeError);
          assert.equal(error.reason, reason);
          if (bridge.has('error-codes')) assert.equal(error.code, code);
          return true;
        });
        const scan = bridge.scan({ seconds: 1 });
        await assert.rejects(
          (async () => {
            for await (const device of scan) void device;
          })(),
          (error: unknown) => {
            assert.ok(error instanceof BridgeError);
            assert.match(error.message, scanText);
            if (bridge.has('error-codes')) assert.equal(error.code, scanCode);
            return true;
          },
        );
      } finally {
        await closeBridge(bridge);
      }
    });
  }

  // A second connect while a channel is open: the bridge ends that channel once the new
  // connect passes its checks, however the new attempt ends; one refused at a check leaves it.
  const GALAXY = '5c-8d-4e-11-90-2a'; // paired, but without the robot service
  for (const { name, second, abort, oldEnds, code } of [
    { name: 'fails after its checks', second: GALAXY, abort: false, oldEnds: true, code: 'no-robot-service' },
    { name: 'is aborted', second: GALAXY, abort: true, oldEnds: true, code: undefined },
    { name: 'is refused at a check', second: 'no-such-phone', abort: false, oldEnds: false, code: 'unknown-address' },
  ]) {
    test(`a second connect that ${name}: the open channel ${oldEnds ? 'ends' : 'stays open'}`, async () => {
      const bridge = await startBridge({ world: world('default.json') });
      try {
        const channel = await bridge.connect(PIXEL);
        const remoteClose = new Promise<BridgeError>((resolve) => channel.once('remote-close', resolve));
        const ended = once(channel, 'end');
        channel.resume();
        const controller = new AbortController();
        if (abort) {
          bridge.on('note', (note) => {
            if (note.text.includes('спрашиваю у телефона')) controller.abort();
          });
        }
        await assert.rejects(bridge.connect(second, { signal: controller.signal }), (error: unknown) => {
          if (abort) assert.equal((error as BridgeError).code, 'aborted');
          else if (bridge.has('error-codes')) assert.equal((error as BridgeError).code, code);
          return true;
        });
        if (oldEnds) {
          assert.equal(bridge.currentChannel, undefined);
          assert.equal((await remoteClose).code, 'superseded');
          await ended;
          assert.equal(channel.writableEnded, true);
          if (bridge.has('status')) assert.equal((await bridge.status()).channelOpen, false);
        } else {
          assert.equal(bridge.currentChannel, channel);
          assert.equal(channel.remoteClose, undefined);
          const echo = readBytes(channel, 3);
          channel.write('abc');
          assert.equal((await echo).toString(), 'abc');
          if (bridge.has('status')) assert.equal((await bridge.status()).channelOpen, true);
        }
      } finally {
        await closeBridge(bridge);
      }
    });
  }

  test('aborting a connect sends disconnect', async () => {
    const bridge = await startBridge({ world: world('silent-phone.json') });
    try {
      const controller = new AbortController();
      const events: string[] = [];
      bridge.on('event', (event) => events.push(event.t === 'done' ? `done ${event.code ?? ''}` : event.t));
      // Abort once the bridge is waiting for the phone's services.
      bridge.on('note', (note) => {
        if (note.text.includes('спрашиваю у телефона')) controller.abort();
      });
      await assert.rejects(bridge.connect(PIXEL, { signal: controller.signal }), (error: unknown) => {
        assert.ok(error instanceof BridgeError);
        assert.equal(error.code, 'aborted');
        assert.equal(error.cause, controller.signal.reason);
        return true;
      });
      if (bridge.has('status')) {
        const status = await bridge.status();
        assert.equal(status.phase, 'idle');
        // The aborted attempt was answered as replaced by the disconnect.
        assert.ok(events.includes('done superseded'), events.join(' '));
      }
      assert.ok(!events.includes('closed'));
    } finally {
      await closeBridge(bridge);
    }
  });

  test('aborting a scan stops the search', async () => {
    const bridge = await startBridge({ world: world('echo.json') });
    try {
      const controller = new AbortController();
      const scan = bridge.scan({ seconds: 30, signal: controller.signal });
      // The search ends long before its 30 s once stop-scan is sent.
      const searchEnded = new Promise<void>((resolve) =>
        bridge.on('event', (event) => event.t === 'scan-done' && resolve()),
      );
      await assert.rejects(
        (async () => {
          for await (const device of scan) {
            assert.equal(device.address, PIXEL);
            controller.abort();
          }
        })(),
        (error: unknown) => (error as BridgeError).code === 'aborted' && (error as Error).cause === controller.signal.reason,
      );
      await assert.rejects(Promise.resolve(scan), { code: 'aborted', cause: controller.signal.reason });
      await searchEnded;
    } finally {
      await closeBridge(bridge);
    }
  });

  test('calls with a shared signal leave no listener on it, and add none to an aborted one', async () => {
    const bridge = await startBridge({ world: world('adapter-off.json') });
    try {
      const controller = new AbortController();
      const { signal } = controller;
      for (let call = 0; call < 12; call++) {
        await assert.rejects(Promise.resolve(bridge.scan({ seconds: 1, signal })), { code: 'scan-not-started' });
        await assert.rejects(bridge.connect(PIXEL, { signal }), { code: 'adapter-off' });
      }
      assert.equal(getEventListeners(signal, 'abort').length, 0);
      controller.abort();
      await assert.rejects(Promise.resolve(bridge.scan({ signal })), { code: 'aborted', cause: signal.reason });
      await assert.rejects(bridge.pair(PIXEL, { signal }), { code: 'aborted', cause: signal.reason });
      assert.equal(getEventListeners(signal, 'abort').length, 0);
    } finally {
      await closeBridge(bridge);
    }
  });

  test('a time limit on connect: rejected with timeout, the attempt ended', async () => {
    const bridge = await startBridge({ world: world('silent-phone.json') });
    try {
      await assert.rejects(bridge.connect(PIXEL, { timeoutMs: 200 }), { code: 'timeout' });
      if (bridge.has('status')) assert.equal((await bridge.status()).phase, 'idle');
    } finally {
      await closeBridge(bridge);
    }
  });

  test('a bridge killed with SIGKILL is restarted within the policy, then given up', async () => {
    const bridge = await startBridge({
      world: world('echo.json'),
      restart: { maxRestarts: 2, windowMs: 60_000, initialDelayMs: 0 },
    });
    try {
      const pids = [bridge.pid!];
      for (let restart = 1; restart <= 2; restart++) {
        const restarted = once<{ restarts: number; exit: { signal: string | null } }>(bridge, 'restart');
        // A call made while the bridge restarts waits for the new one.
        const pairedMeanwhile = new Promise((resolve, reject) =>
          bridge.once('exit', () => bridge.pair(PIXEL).then(resolve, reject)),
        );
        process.kill(bridge.pid!, 'SIGKILL');
        const info = await restarted;
        assert.equal(info.restarts, restart);
        assert.equal(info.exit.signal, 'SIGKILL');
        assert.notEqual(bridge.pid, pids.at(-1));
        pids.push(bridge.pid!);
        const paired = (await pairedMeanwhile) as { t: string; addr: string; ok: boolean };
        assert.deepEqual([paired.t, paired.addr, paired.ok], ['pair-result', PIXEL, true]);
        // The new bridge works.
        const channel = await bridge.connect(PIXEL);
        const echo = readBytes(channel, 2);
        channel.write('hi');
        assert.equal((await echo).toString(), 'hi');
        if (restart === 2) {
          // A channel open when the bridge dies ends with an error.
          const failed = once<BridgeError>(channel, 'error');
          const gaveUp = once<BridgeError>(bridge, 'gave-up');
          process.kill(bridge.pid!, 'SIGKILL');
          assert.equal((await failed).code, 'bridge-exited');
          assert.match((await gaveUp).message, /not restarted after 2 restarts within 60 s/);
        }
      }
      await assert.rejects(bridge.pair(PIXEL), { code: 'bridge-exited' });
      assert.deepEqual(pids.filter(isRunning), []);
    } finally {
      await closeBridge(bridge);
    }
  });

  test('a large write stays within the bytes-in-flight bound and comes back whole', async (t) => {
    const bridge = await startBridge({ world: world('echo.json'), channel: { maxBytesInFlight: 256 * 1024 } });
    try {
      if (!bridge.has('send-ack')) t.diagnostic('this bridge does not acknowledge sends: no bound to check');
      const channel = await bridge.connect(PIXEL);
      const payload = randomBytes(16 * 1024 * 1024);
      const echo = readBytes(channel, payload.length);
      const written = new Promise<void>((resolve, reject) => channel.end(payload, () => resolve()).once('error', reject));
      await written;
      if (bridge.has('send-ack')) {
        assert.equal(channel.bytesInFlight, 0);
        assert.ok(channel.peakBytesInFlight > 0);
        assert.ok(channel.peakBytesInFlight <= 256 * 1024, `peak ${channel.peakBytesInFlight}`);
      }
      const back = await echo;
      const digest = (bytes: Buffer): string => createHash('sha256').update(bytes).digest('hex');
      assert.equal(back.length, payload.length);
      assert.equal(digest(back), digest(payload));
    } finally {
      await closeBridge(bridge);
    }
  });
});

