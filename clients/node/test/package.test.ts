import { strict as assert } from 'node:assert';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';

import { bridgePath, packageDir } from './helpers.js';

const run = promisify(execFile);

// A host app's code under the strictest settings: options that may be undefined, the types of
// events and errors, and what the package does not let a host build itself.
const kStrictHost = `
import { Bridge, BridgeError, Channel, Scan, type BridgeOptions, type ChannelOptions, type RestartOptions } from 'trelmo-bridge-client';

const setting = (): number | undefined => undefined;
const restart: RestartOptions = { maxRestarts: setting(), windowMs: setting(), initialDelayMs: setting(), maxDelayMs: setting() };
const channel: ChannelOptions = { maxBytesInFlight: setting(), pieceBytes: setting(), maxUnreadBytes: setting() };
const options: BridgeOptions = { bridgePath: 'trelmo-bridge', world: undefined, restart, channel, closeGraceMs: setting() };

export async function host(signal: AbortSignal | undefined): Promise<void> {
  const bridge = await Bridge.start(options);
  bridge.on('gave-up', (error: BridgeError) => console.log(error.code));
  try {
    const devices = await bridge.scan({ seconds: setting(), signal, timeoutMs: setting() });
    const open: Channel = await bridge.connect(devices[0]?.address ?? '', { signal, auto: undefined });
    open.on('remote-close', (reason) => {
      const code: BridgeError['code'] = reason.code;
      const recovered: boolean | undefined = reason.recovered;
      console.log(code, recovered);
      // @ts-expect-error the reason is a BridgeError, not any
      console.log(reason.noSuchField);
    });
    open.on('data', (bytes) => console.log(bytes.byteLength));
  } catch (error) {
    if (error instanceof BridgeError && error.code === 'aborted') console.log(error.cause);
  }
  // @ts-expect-error a channel is made by connect(), not by the host
  new Channel('a4-c1-38-0f-22-10', { acknowledged: false, send: () => true, drained: async () => {}, disconnect() {}, detach() {} });
  // @ts-expect-error a scan is made by scan()
  new Scan();
  await bridge.close();
}
`;
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

test('the packed package installs into a new project, a strict host compiles against it, and its example runs on the default world', async () => {
  const project = mkdtempSync(join(tmpdir(), 'client-package-'));
  try {
    // dist/ is built before the tests run; packing here only gathers the files.
    const packed = await run(npm, ['pack', '--ignore-scripts', '--silent', '--pack-destination', project], {
      cwd: packageDir,
    });
    const tarball = packed.stdout.trim().split('\n').at(-1)!;
    assert.match(tarball, /^trelmo-bridge-client-.*\.tgz$/);
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'host-app', private: true, type: 'module' }));
    // The package has no runtime dependencies: installing it needs no registry.
    await run(npm, ['install', '--offline', '--no-audit', '--no-fund', '--silent', `./${tarball}`], { cwd: project });
    const installed = join(project, 'node_modules/trelmo-bridge-client');
    assert.deepEqual(readdirSync(installed).sort(), ['README.md', 'dist', 'examples', 'package.json', 'src']);

    // A host written in strict TypeScript compiles against the packed declarations.
    writeFileSync(join(project, 'host.ts'), kStrictHost);
    writeFileSync(
      join(project, 'tsconfig.json'),
      JSON.stringify({
        compilerOptions: {
          target: 'ES2022',
          module: 'NodeNext',
          moduleResolution: 'NodeNext',
          strict: true,
          exactOptionalPropertyTypes: true,
          noUncheckedIndexedAccess: true,
          noEmit: true,
          skipLibCheck: false,
          // The package's own @types/node, within its peer range.
          typeRoots: [join(packageDir, 'node_modules/@types')],
          types: ['node'],
        },
        files: ['host.ts'],
      }),
    );
    const tsc = join(packageDir, 'node_modules/typescript/bin/tsc');
    await run(process.execPath, [tsc, '-p', 'tsconfig.json'], { cwd: project }).catch((error: { stdout: string }) => {
      assert.fail(`the strict host does not compile:\n${error.stdout}`);
    });

    const env: NodeJS.ProcessEnv = { ...process.env, TRELMO_BRIDGE: bridgePath };
    delete env['TRELMO_SIM_WORLD'];
    // The host app's own script, as a new project would copy it.
    copyFileSync(join(installed, 'examples/connect.mjs'), join(project, 'connect.mjs'));
    const example = await run(process.execPath, ['connect.mjs'], {
      cwd: project,
      env,
      timeout: 30_000,
    });
    assert.match(example.stdout, /found Pixel 7 \(a4-c1-38-0f-22-10\), paired/);
    assert.match(example.stdout, /connected to a4-c1-38-0f-22-10/);
    assert.match(example.stdout, /received: "hello robot\\n"/);
  } finally {
    rmSync(project, { recursive: true, force: true });
  }
});
