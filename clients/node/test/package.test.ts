import { strict as assert } from 'node:assert';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { test } from 'node:test';

import { bridgePath, packageDir } from './helpers.js';

const run = promisify(execFile);
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

test('the packed package installs into a new project and its example runs on the default world', async () => {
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
