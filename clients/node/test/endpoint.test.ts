import { strict as assert } from 'node:assert';
import { existsSync, statSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { describe, test } from 'node:test';

import { hostEndpoint, namedPipePath } from '../src/process.js';

// The bridge refuses a path longer than this many bytes, on every platform.
const kMaxPathBytes = 103;

describe('where the bridge connects', () => {
  test('on Windows: a named pipe of its own, nothing on disk', async () => {
    const first = await hostEndpoint('win32');
    const second = await hostEndpoint('win32');
    assert.match(first.path, /^\\\\\.\\pipe\\trelmo-bridge-\d+-[0-9a-f]{16}$/);
    assert.notEqual(first.path, second.path);
    assert.equal(first.directory, undefined);
    assert.ok(Buffer.byteLength(first.path) <= kMaxPathBytes);
    // The longest a process id and the random part make it.
    assert.ok(Buffer.byteLength(namedPipePath(4294967295, 'f'.repeat(16))) <= kMaxPathBytes);
  });

  test('elsewhere: a socket in a fresh owner-only directory', async () => {
    const endpoint = await hostEndpoint('linux');
    try {
      assert.ok(endpoint.directory !== undefined && existsSync(endpoint.directory));
      assert.equal(statSync(endpoint.directory).mode & 0o777, 0o700);
      assert.ok(endpoint.path.startsWith(endpoint.directory));
      assert.ok(Buffer.byteLength(endpoint.path) <= kMaxPathBytes);
    } finally {
      if (endpoint.directory !== undefined) await rm(endpoint.directory, { recursive: true, force: true });
    }
  });
});
