import { strict as assert } from 'node:assert';
import { randomBytes } from 'node:crypto';
import { after, describe, test } from 'node:test';

import { Bridge, BridgeError, type Channel } from 'trelmo-bridge-client';
import { assertNoneLeft, closeBridge, fakeBridgePath, once, startBridge, world } from './helpers.js';

const PIXEL = 'a4-c1-38-0f-22-10';
const GALAXY = '5c-8d-4e-11-90-2a';

after(assertNoneLeft);

/** What a channel says about its end, in order: `remote-close <code>`, `end`, `error <code>`, `close`. */
function endOf(channel: Channel): string[] {
  const seen: string[] = [];
  channel.on('remote-close', (reason) => seen.push(`remote-close ${reason.code}`));
  channel.on('end', () => seen.push('end'));
  channel.on('error', (error) => seen.push(`error ${(error as BridgeError).code ?? error.message}`));
  channel.on('close', () => seen.push('close'));
  return seen;
}

/** Writes `piece` again and again while the channel takes writes, honouring back-pressure. */
async function writeUntilEnded(channel: Channel, piece: Buffer): Promise<number> {
  let written = 0;
  while (!channel.writableEnded && !channel.destroyed) {
    written += piece.length;
    if (!channel.write(piece)) {
      await new Promise<void>((resolve) => {
        const done = (): void => {
          channel.off('drain', done).off('finish', done).off('close', done);
          resolve();
        };
        channel.on('drain', done).on('finish', done).on('close', done);
      });
    }
  }
  return written;
}

describe('channel ends', { concurrency: true }, () => {
  // The host touches channel A just after it asked for B: the bridge has already dropped A
  // when it reads what the host did. Nothing sent for A may end B, and A ends without an error
  // (destroyed by the host, or ended as replaced when the bridge's word came first).
  const replaced = ['remote-close superseded', 'end', 'close'];
  for (const { name, touch, ends } of [
    { name: 'written to', touch: (a: Channel) => void a.write('late for A'), ends: [replaced] },
    { name: 'destroyed', touch: (a: Channel) => void a.destroy(), ends: [['close'], replaced] },
  ]) {
    test(`a reconnect while channel A is ${name}: B connects and A ends without an error`, async () => {
      const bridge = await startBridge({ world: world('two-phones.json') });
      try {
        const a = await bridge.connect(PIXEL);
        const seen = endOf(a);
        const closed = once(a, 'close');
        a.resume();
        const connecting = bridge.connect(GALAXY);
        // By the next turn the connect is on its way: the bridge reads it before the touch.
        setImmediate(() => touch(a));
        const b = await connecting;
        assert.equal(bridge.currentChannel, b);
        await closed;
        assert.ok(ends.some((end) => end.join() === seen.join()), seen.join(', '));
        const echo = once<Buffer>(b, 'data');
        b.write('to B');
        assert.equal((await echo).toString(), 'to B');
        if (bridge.has('status')) assert.equal((await bridge.status()).channelOpen, true);
      } finally {
        await closeBridge(bridge);
      }
    });
  }

  test('a reconnect the adapter ends after its checks (adapter-lost): the old channel has ended too', async (t) => {
    const bridge = await startBridge({ world: world('adapter-lost.json') });
    try {
      if (!bridge.has('drop-notice')) {
        // An older bridge answers adapter-off, the code of a refusal at the gate: nothing tells.
        t.skip('this bridge does not say when it drops a channel');
        return;
      }
      const a = await bridge.connect(PIXEL);
      const seen = endOf(a);
      const closed = once(a, 'close');
      a.resume();
      // The adapter goes off while the second phone is being asked for its services.
      await assert.rejects(bridge.connect(GALAXY), { code: 'adapter-lost' });
      await closed;
      assert.deepEqual(seen, ['remote-close superseded', 'end', 'close']);
      assert.equal(bridge.currentChannel, undefined);
      assert.equal((await bridge.status()).channelOpen, false);
    } finally {
      await closeBridge(bridge);
    }
  });

  for (const { name, end } of [
    { name: 'disconnect()', end: (bridge: Bridge) => bridge.disconnect() },
    { name: 'close()', end: (bridge: Bridge) => bridge.close() },
  ]) {
    test(`${name} ends the open channel cleanly: a for-await reader finishes`, async () => {
      const bridge = await startBridge({ world: world('echo.json') });
      try {
        const channel = await bridge.connect(PIXEL);
        const seen = endOf(channel);
        const reading = (async () => {
          for await (const chunk of channel) void chunk;
        })();
        await end(bridge);
        await reading;
        assert.deepEqual(seen, ['end', 'close']);
        assert.equal(channel.remoteClose, undefined);
      } finally {
        await closeBridge(bridge);
      }
    });
  }

  test('a channel destroyed while a connect is refused at its check is ended on the bridge afterwards', async () => {
    const bridge = await startBridge({ world: world('two-phones.json') });
    try {
      const a = await bridge.connect(PIXEL);
      const closed = once(a, 'close');
      const refused = bridge.connect('no-such-phone');
      setImmediate(() => a.destroy());
      await assert.rejects(refused, (error: unknown) => {
        if (bridge.has('error-codes')) assert.equal((error as BridgeError).code, 'unknown-address');
        return true;
      });
      await closed;
      assert.equal(bridge.currentChannel, undefined);
      if (bridge.has('status')) assert.equal((await bridge.status()).channelOpen, false);
    } finally {
      await closeBridge(bridge);
    }
  });

  test('the phone closes during an upload: remote-close and end, no error, a for-await reader finishes', async () => {
    const bridge = await startBridge({ world: world('phone-closes.json') });
    try {
      const channel = await bridge.connect(PIXEL);
      const seen = endOf(channel);
      const closed = once(channel, 'close');
      const reading = (async () => {
        const parts: Buffer[] = [];
        for await (const chunk of channel) parts.push(chunk as Buffer);
        return Buffer.concat(parts).toString();
      })();
      const written = await writeUntilEnded(channel, randomBytes(32 * 1024));
      assert.equal(await reading, 'VELTORA READY\n');
      await closed;
      assert.deepEqual(seen, ['remote-close phone-closed', 'end', 'close']);
      assert.equal(channel.remoteClose?.reason, 'телефон закрыл соединение');
      // Some pieces were still in flight when the phone closed.
      assert.ok(written > channel.maxBytesInFlight, `only ${written} bytes written`);
      assert.equal(bridge.currentChannel, undefined);
    } finally {
      await closeBridge(bridge);
    }
  });

  test('a reader that does not read holds at most maxUnreadBytes: past it the channel ends with read-overflow', { timeout: 20_000 }, async () => {
    const limit = 64 * 1024;
    const bridge = await startBridge({ world: world('echo.json'), channel: { maxUnreadBytes: limit } });
    try {
      const channel = await bridge.connect(PIXEL);
      // Nobody reads: the echo piles up.
      const failed = new Promise<[BridgeError, number]>((resolve) =>
        channel.once('error', (error) => resolve([error as BridgeError, channel.readableLength])),
      );
      void writeUntilEnded(channel, randomBytes(16 * 1024));
      const [error, held] = await failed;
      assert.equal(error.code, 'read-overflow');
      assert.ok(held > 0 && held <= limit, `held ${held} bytes`);
      assert.equal(bridge.currentChannel, undefined);
      if (bridge.has('status')) assert.equal((await bridge.status()).channelOpen, false);
    } finally {
      await closeBridge(bridge);
    }
  });
});

// The bridge's drop notice, played exactly by the fake bridge: the old channel ends when the
// notice comes, before anything of the new attempt, however that attempt ends.
describe('the drop notice', { concurrency: true }, () => {
  for (const { second, outcome } of [
    { second: GALAXY, outcome: 'B connected' },
    { second: 'adapter-lost', outcome: 'B adapter-lost' },
  ]) {
    test(`a reconnect to ${second}: A ends at the notice, and touching it then sends nothing`, async () => {
      const bridge = await Bridge.start({ bridgePath: fakeBridgePath, env: { ...process.env, FAKE_BRIDGE: 'drops' } });
      try {
        const commands: string[] = [];
        bridge.on('note', (note) => commands.push(note.text.replace(/^got /, '')));
        const a = await bridge.connect(PIXEL);
        const order: string[] = [];
        a.on('remote-close', (reason) => {
          order.push(`A ${reason.code}`);
          a.write('late for A', (error) => order.push(`A write ${(error as BridgeError).code}`));
          a.destroy();
        });
        a.on('error', (error) => order.push(`A error ${error.message}`));
        await bridge.connect(second).then(
          () => order.push('B connected'),
          (error: BridgeError) => order.push(`B ${error.code}`),
        );
        assert.deepEqual(order, ['A superseded', 'A write superseded', outcome]);
        assert.equal(bridge.currentChannel === undefined, second === 'adapter-lost');
        // Everything the client sent has been noted once the answer to a disconnect came.
        await bridge.disconnect();
        assert.deepEqual(commands, ['connect', 'connect', 'disconnect']);
      } finally {
        await bridge.close();
      }
    });
  }
});
