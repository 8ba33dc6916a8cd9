import { strict as assert } from 'node:assert';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { DeviceFolder, LineSplitter, normalizeAddress, RestartPolicy } from 'trelmo-bridge-client';

import { packageDir } from './helpers.js';

describe('line splitting', () => {
  const cases: Array<{ name: string; chunks: string[]; lines: string[]; overflows?: number[] }> = [
    { name: 'one line per read', chunks: ['{"t":1}\n', '{"t":2}\n'], lines: ['{"t":1}', '{"t":2}'] },
    { name: 'several lines in one read', chunks: ['a\nb\nc\n'], lines: ['a', 'b', 'c'] },
    { name: 'a line over many reads', chunks: ['ab', 'cd', 'e\nf', 'g\n'], lines: ['abcde', 'fg'] },
    { name: 'an unfinished line is held', chunks: ['a\nbc'], lines: ['a'] },
    { name: 'empty lines stay', chunks: ['\n\n'], lines: ['', ''] },
    {
      name: 'an overlong line is dropped whole, reading goes on',
      chunks: ['ok\n12345', '6789', '0\nnext\n'],
      lines: ['ok', 'next'],
      overflows: [9],
    },
    { name: 'an overlong line in one read', chunks: ['0123456789\nx\n'], lines: ['x'], overflows: [10] },
  ];
  for (const { name, chunks, lines, overflows = [] } of cases) {
    test(name, () => {
      const got: string[] = [];
      const over: number[] = [];
      const splitter = new LineSplitter((line) => got.push(line.toString()), 8, (bytes) => over.push(bytes));
      for (const chunk of chunks) splitter.push(Buffer.from(chunk));
      assert.deepEqual(got, lines);
      assert.deepEqual(over, overflows);
    });
  }

  test('a UTF-8 character split between reads comes out whole', () => {
    const bytes = Buffer.from('{"text":"опрос"}\n');
    const got: string[] = [];
    const splitter = new LineSplitter((line) => got.push(line.toString('utf8')));
    splitter.push(bytes.subarray(0, 11));
    splitter.push(bytes.subarray(11));
    assert.deepEqual(got, ['{"text":"опрос"}']);
  });
});

describe('device folding', () => {
  test('repeated devices fold per address, keeping the latest name and pairing', () => {
    const folder = new DeviceFolder();
    const seen = [
      folder.add({ t: 'device', addr: 'a4-c1-38-0f-22-10', name: 'a4-c1-38-0f-22-10', paired: true, cod: 5898764 }),
      folder.add({ t: 'device', addr: '38-18-4c-d2-7e-01', name: 'WH-1000XM4', paired: false }),
      folder.add({ t: 'device', addr: 'A4:C1:38:0F:22:10', name: 'Pixel 7', paired: true }),
      folder.add({ t: 'device', addr: 'a4-c1-38-0f-22-10', name: 'Pixel 7', paired: true, cod: 5898764 }),
      folder.add({ t: 'device', addr: '38-18-4c-d2-7e-01', name: 'WH-1000XM4', paired: true }),
    ];
    assert.deepEqual(
      seen.map((device) => device && `${device.name}/${device.paired}`),
      ['a4-c1-38-0f-22-10/true', 'WH-1000XM4/false', 'Pixel 7/true', undefined, 'WH-1000XM4/true'],
    );
    assert.deepEqual(folder.list(), [
      { address: 'A4:C1:38:0F:22:10', name: 'Pixel 7', paired: true, classOfDevice: 5898764 },
      { address: '38-18-4c-d2-7e-01', name: 'WH-1000XM4', paired: true, classOfDevice: undefined },
    ]);
  });

  test('addresses compare without case or separators', () => {
    assert.equal(normalizeAddress('A4:C1:38:0F:22:10'), normalizeAddress('a4-c1-38-0f-22-10'));
    assert.notEqual(normalizeAddress('a4-c1-38-0f-22-11'), normalizeAddress('a4-c1-38-0f-22-10'));
  });
});

describe('restart policy', () => {
  test('defaults: 5 restarts within 3 minutes, the wait doubling from 250 ms', () => {
    const policy = new RestartPolicy();
    const waits = [0, 1, 2, 3, 4, 5].map((i) => policy.next(i * 1000));
    assert.deepEqual(waits, [250, 500, 1000, 2000, 4000, undefined]);
  });

  test('restarts older than the window no longer count', () => {
    const policy = new RestartPolicy({ maxRestarts: 2, windowMs: 60_000, initialDelayMs: 100, maxDelayMs: 150 });
    assert.equal(policy.next(0), 100);
    assert.equal(policy.next(10_000), 150);
    assert.equal(policy.next(59_999), undefined);
    assert.equal(policy.used(59_999), 2);
    // The first restart has left the window: one more is allowed, after the capped wait.
    assert.equal(policy.next(60_000), 150);
    assert.equal(policy.used(70_000), 1);
    assert.equal(policy.next(70_001), 150);
    assert.equal(policy.next(70_002), undefined);
  });

  test('no restarts at all', () => {
    assert.equal(new RestartPolicy({ maxRestarts: 0 }).next(0), undefined);
  });

  test('nonsense settings are refused', () => {
    assert.throws(() => new RestartPolicy({ windowMs: -1 }), RangeError);
    assert.throws(() => new RestartPolicy({ maxRestarts: Number.NaN }), RangeError);
  });
});

describe('generated protocol types', () => {
  const script = join(packageDir, 'scripts/generate-types.mjs');
  const check = (schema?: string): Promise<number> =>
    new Promise((resolve) => {
      const args = [script, '--check', ...(schema ? ['--schema', schema] : [])];
      execFile(process.execPath, args, (error) => resolve(error ? Number(error.code) : 0));
    });

  test('up to date with the schema; a changed schema is reported as stale', async () => {
    assert.equal(await check(), 0);
    const schema = JSON.parse(readFileSync(join(packageDir, '../../schema/protocol.schema.json'), 'utf8'));
    schema.$defs.NoteEvent.properties.level = { type: 'string' };
    const directory = mkdtempSync(join(tmpdir(), 'client-schema-'));
    try {
      const changed = join(directory, 'protocol.schema.json');
      writeFileSync(changed, JSON.stringify(schema));
      assert.equal(await check(changed), 1);
    } finally {
      rmSync(directory, { recursive: true, force: true });
    }
  });
});
