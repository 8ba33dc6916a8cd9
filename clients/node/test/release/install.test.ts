// The release's npm tarballs (TRELMO_DIST, written by scripts/release.sh) as a host app gets
// them: installed offline into new projects as npm would for each platform, the client finds
// the platform package's program; on Linux x64 Bridge.start() with no options runs it; and an
// app folder packed with @electron/asar finds it unpacked beside the archive.
import { strict as assert } from 'node:assert';
import { execFile } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { after, test } from 'node:test';


// Compiled to build/test/release/: the package is three folders up.
const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const run = promisify(execFile);
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

const distEnv = process.env['TRELMO_DIST'];
if (!distEnv) throw new Error('TRELMO_DIST must name the release folder (scripts/release.sh writes dist/)');
const dist = resolve(distEnv);
const files = readdirSync(dist);
const clientTarball = files.find((name) => /^trelmo-bridge-client-.*\.tgz$/.test(name));
assert.ok(clientTarball, `no client tarball in ${dist}`);
const version = /^trelmo-bridge-client-(.*)\.tgz$/.exec(clientTarball)![1]!;
const platformTarballs = Object.fromEntries(
  ['darwin-arm64', 'darwin-x64', 'linux-x64', 'win32-x64'].map((target) => {
    const name = `trelmo-bridge-${target}-${version}.tgz`;
    assert.ok(files.includes(name), `no ${name} in ${dist}`);
    return [`trelmo-bridge-${target}`, join(dist, name)];
  }),
);

const projects: string[] = [];
after(() => {
  for (const project of projects) rmSync(project, { recursive: true, force: true });
});

/** A new host project with the client and the platform packages installed offline for os/cpu. */
async function install(os: string, cpu: string): Promise<string> {
  const project = mkdtempSync(join(tmpdir(), `host-app-${os}-${cpu}-`));
  projects.push(project);
  writeFileSync(
    join(project, 'package.json'),
    JSON.stringify({
      name: 'host-app',
      private: true,
      type: 'module',
      dependencies: { 'trelmo-bridge-client': `file:${join(dist, clientTarball!)}` },
      // What the registry would serve for the client's optional dependencies.
      optionalDependencies: Object.fromEntries(Object.entries(platformTarballs).map(([name, file]) => [name, `file:${file}`])),
    }),
  );
  await run(npm, ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error', `--os=${os}`, `--cpu=${cpu}`], {
    cwd: project,
  });
  return project;
}

/** The client module installed in `project`. */
async function client(project: string): Promise<typeof import('trelmo-bridge-client')> {
  return import(pathToFileURL(join(project, 'node_modules/trelmo-bridge-client/dist/index.js')).href);
}

const kUniversal = Buffer.from([0xca, 0xfe, 0xba, 0xbe]);
const kElf = Buffer.from([0x7f, 0x45, 0x4c, 0x46]);
const kWindows = Buffer.from('MZ');

test('installed offline for each platform, the client finds that platform package program', async () => {
  const cases: Array<[string, string, string, string, Buffer]> = [
    ['darwin', 'arm64', 'trelmo-bridge-darwin-arm64', 'bin/trelmo-bridge', kUniversal],
    ['darwin', 'x64', 'trelmo-bridge-darwin-x64', 'bin/trelmo-bridge', kUniversal],
    ['linux', 'x64', 'trelmo-bridge-linux-x64', 'bin/trelmo-bridge', kElf],
    ['win32', 'x64', 'trelmo-bridge-win32-x64', 'bin/trelmo-bridge.exe', kWindows],
  ];
  for (const [os, cpu, name, file, magic] of cases) {
    const project = await install(os, cpu);
    const present = readdirSync(join(project, 'node_modules')).filter((entry) => entry.startsWith('trelmo-bridge-'));
    assert.deepEqual(present.sort(), ['trelmo-bridge-client', name].sort(), `${os}/${cpu}: installed ${present.join(', ')}`);
    const { resolveBridgeBinary } = await client(project);
    const program = resolveBridgeBinary({ platform: os, arch: cpu, env: {} });
    assert.equal(program, join(project, 'node_modules', name, file), `${os}/${cpu}`);
    accessSync(program, constants.X_OK);
    assert.deepEqual(readFileSync(program).subarray(0, magic.length), magic, `${os}/${cpu}: ${program} is not the expected kind of program`);
  }
});

const onLinuxX64 = process.platform === 'linux' && process.arch === 'x64';

test('on Linux x64, Bridge.start() with no options starts the installed bridge, and it answers status', { skip: !onLinuxX64 }, async () => {
  const project = await install('linux', 'x64');
  for (const name of ['TRELMO_BRIDGE', 'TRELMO_SIM_WORLD', 'TRELMO_STACK']) delete process.env[name];
  const { Bridge } = await client(project);
  const bridge = await Bridge.start();
  try {
    assert.equal(bridge.ready.version, version);
    const status = await bridge.status();
    assert.equal(status.t, 'status');
    assert.equal(status.phase, 'idle');
    assert.equal(status.scanning, false);
  } finally {
    await bridge.close();
  }
});

test('an app packed with @electron/asar and --unpack-dir finds the program unpacked, and can run it', { skip: !onLinuxX64 }, async () => {
  const project = await install('linux', 'x64');
  const out = mkdtempSync(join(tmpdir(), 'packed-app-'));
  projects.push(out);
  const archive = join(out, 'resources/app.asar');
  await run(
    process.execPath,
    [join(packageDir, 'node_modules/@electron/asar/bin/asar.js'), 'pack', project, archive, '--unpack-dir', 'node_modules/trelmo-bridge-linux-x64'],
  );
  const listed = (await run(process.execPath, [join(packageDir, 'node_modules/@electron/asar/bin/asar.js'), 'list', archive])).stdout;
  assert.match(listed, /^\/node_modules\/trelmo-bridge-client\/dist\/binary\.js$/m, 'the client is packed');

  const { resolveBridgeBinary } = await client(project);
  // The client as Electron loads it: from inside the archive.
  const program = resolveBridgeBinary({ from: join(archive, 'node_modules/trelmo-bridge-client/dist'), platform: 'linux', arch: 'x64', env: {} });
  assert.equal(program, join(out, 'resources/app.asar.unpacked/node_modules/trelmo-bridge-linux-x64/bin/trelmo-bridge'));
  accessSync(program, constants.X_OK);
  const said = await run(program, ['--version']);
  assert.equal(said.stdout.trim(), `trelmo-bridge ${version}`);
});
