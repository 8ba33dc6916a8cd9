import { strict as assert } from 'node:assert';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';

import { BridgeStartError, resolveBridgeBinary, type ResolveOptions } from 'trelmo-bridge-client';

const root = mkdtempSync(join(tmpdir(), 'resolve-bridge-'));
after(() => rmSync(root, { recursive: true, force: true }));

/** A file at `path` below the test's folder, with `mode`; its full path. */
function file(path: string, mode = 0o755): string {
  const full = join(root, path);
  mkdirSync(dirname(full), { recursive: true });
  writeFileSync(full, '#!/bin/sh\n');
  chmodSync(full, mode);
  return full;
}

const linux = { platform: 'linux', arch: 'x64', env: {} } as const;
const installed = file('app/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge');
const clientDir = join(root, 'app/node_modules/trelmo-bridge-client/dist');
const nested = file('nested/node_modules/trelmo-bridge-client/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge');
file('nested/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge');
const unpacked = file('electron/resources/app.asar.unpacked/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge');
const armOnly = file('mac/node_modules/trelmo-bridge-darwin-arm64/bin/trelmo-bridge');
const both = file('macboth/node_modules/trelmo-bridge-darwin-x64/bin/trelmo-bridge');
file('macboth/node_modules/trelmo-bridge-darwin-arm64/bin/trelmo-bridge');
// Windows has no mode bits: a program copied there reads 0644 here, and is still found.
const win = { platform: 'win32', arch: 'x64', env: {} } as const;
const windowsExe = file('win/node_modules/trelmo-bridge-win32-x64/bin/trelmo-bridge.exe', 0o644);

test('the bridge is found: option, then TRELMO_BRIDGE, then the platform package, unpacked from an Electron archive', () => {
  const cases: Array<[string, ResolveOptions, string]> = [
    ['the option wins over the rest', { ...linux, bridgePath: '/opt/b', env: { TRELMO_BRIDGE: '/env/b' }, from: clientDir }, '/opt/b'],
    ['TRELMO_BRIDGE wins over the package', { ...linux, env: { TRELMO_BRIDGE: '/env/b' }, from: clientDir }, '/env/b'],
    ['empty values count as unset', { ...linux, bridgePath: '', env: { TRELMO_BRIDGE: '' }, from: clientDir }, installed],
    ['the package beside the client', { ...linux, from: clientDir }, installed],
    [
      'the nearest package, as Node finds packages',
      { ...linux, from: join(root, 'nested/node_modules/trelmo-bridge-client/dist') },
      nested,
    ],
    [
      'the package of a packed app, in the unpacked folder',
      { ...linux, from: join(root, 'electron/resources/app.asar/node_modules/trelmo-bridge-client/dist') },
      unpacked,
    ],
    [
      'an explicit path into the archive, rewritten',
      { ...linux, bridgePath: '/Applications/A.app/Contents/Resources/app.asar/bin/trelmo-bridge' },
      '/Applications/A.app/Contents/Resources/app.asar.unpacked/bin/trelmo-bridge',
    ],
    [
      'an x86_64 Mac takes the arm64 package (the same universal program) when its own is missing',
      { platform: 'darwin', arch: 'x64', env: {}, from: join(root, 'mac/node_modules/trelmo-bridge-client/dist') },
      armOnly,
    ],
    [
      "but its own package first, wherever it is",
      { platform: 'darwin', arch: 'x64', env: {}, from: join(root, 'macboth/node_modules/trelmo-bridge-client/dist') },
      both,
    ],
    ['on Windows, the win32-x64 package and its .exe', { ...win, from: join(root, 'win/node_modules/trelmo-bridge-client/dist') }, windowsExe],
    [
      'a Windows path into the archive, rewritten',
      { ...win, bridgePath: 'C:\\App\\resources\\app.asar\\node_modules\\trelmo-bridge-win32-x64\\bin\\trelmo-bridge.exe' },
      'C:\\App\\resources\\app.asar.unpacked\\node_modules\\trelmo-bridge-win32-x64\\bin\\trelmo-bridge.exe',
    ],
    ['an unpacked path stays as it is', { ...linux, bridgePath: '/r/app.asar.unpacked/b' }, '/r/app.asar.unpacked/b'],
  ];
  for (const [name, options, want] of cases) assert.equal(resolveBridgeBinary(options), want, name);
});

test('nothing found: the error names what was tried', () => {
  const packedOnly = join(root, 'packed/app.asar/node_modules/trelmo-bridge-client/dist');
  // Electron's fs sees files inside the archive; here a folder of that name plays it.
  file('packed/app.asar/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge');
  file('modeless/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge', 0o644);
  file('winposix/node_modules/trelmo-bridge-win32-x64/bin/trelmo-bridge');
  const cases: Array<[string, ResolveOptions, RegExp[]]> = [
    [
      'no package installed',
      { ...linux, from: join(root, 'empty/node_modules/trelmo-bridge-client/dist') },
      [
        /no bridgePath option/,
        /TRELMO_BRIDGE is not set/,
        /the package trelmo-bridge-linux-x64 is not installed/,
        new RegExp(`looked in .*${join(root, 'empty/node_modules/trelmo-bridge-client/node_modules')}, ${join(root, 'empty/node_modules')}, `),
      ],
    ],
    [
      'no macOS package installed',
      { platform: 'darwin', arch: 'arm64', env: {}, from: join(root, 'empty/x') },
      [/the package trelmo-bridge-darwin-arm64 or trelmo-bridge-darwin-x64 is not installed/],
    ],
    [
      'a platform without a package',
      { platform: 'win32', arch: 'arm64', env: {} },
      [/no package is made for win32-arm64 \(there are: darwin-arm64, darwin-x64, linux-x64, win32-x64\)/],
    ],
    [
      // A package holding the POSIX name is not the Windows program.
      'on Windows, a package without the .exe',
      { ...win, from: join(root, 'winposix/node_modules/trelmo-bridge-client/dist') },
      [/the package trelmo-bridge-win32-x64 is not installed/],
    ],
    ['a package left inside the archive', { ...linux, from: packedOnly }, [/packed inside the app's archive/, /asarUnpack/]],
    ['a program that lost its mode', { ...linux, from: join(root, 'modeless/x') }, [/is not executable/]],
  ];
  for (const [name, options, wants] of cases) {
    assert.throws(
      () => resolveBridgeBinary(options),
      (error: unknown) => {
        assert.ok(error instanceof BridgeStartError, name);
        assert.equal(error.code, 'start-failed');
        for (const want of wants) assert.match(error.message, want, name);
        return true;
      },
    );
  }
});
