#!/usr/bin/env node
// Makes the npm tarballs of a release: one package per platform holding the bridge program
// (named by the client's own table, clients/node/src/binary.ts), and the client package with
// those packages as its optional dependencies, all at the release's version.
//
//   release-npm.mjs --version V --work DIR --out DIR --client-tarball FILE \
//                   --program darwin=FILE --program linux=FILE --program win32=FILE
//
// --client-tarball: the client as `npm pack` made it from clients/node (built, at version V).
// --program OS=FILE: the program for that `process.platform` (macOS: the universal file).
// Prints the names of the tarballs written to --out.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const { values } = parseArgs({
  options: {
    version: { type: 'string' },
    work: { type: 'string' },
    out: { type: 'string' },
    'client-tarball': { type: 'string' },
    program: { type: 'string', multiple: true },
  },
});
const { version, work, out } = values;
const clientTarball = values['client-tarball'];
if (!version || !work || !out || !clientTarball || !values.program) {
  console.error('usage: release-npm.mjs --version V --work DIR --out DIR --client-tarball FILE --program OS=FILE...');
  process.exit(2);
}
const programs = Object.fromEntries(values.program.map((item) => item.split('=', 2)));

const clientDir = resolve(dirname(fileURLToPath(import.meta.url)), '../clients/node');
const { platformPackages, programInPackage } = await import(pathToFileURL(join(clientDir, 'dist/binary.js')).href);
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

/** Packs the package in `dir` into --out; the tarball's name. */
function pack(dir) {
  const output = execFileSync(npm, ['pack', '--ignore-scripts', '--silent', '--pack-destination', resolve(out)], {
    cwd: dir,
    encoding: 'utf8',
  });
  return output.trim().split('\n').at(-1);
}

const written = [];
for (const [target, name] of Object.entries(platformPackages)) {
  const [os, cpu] = target.split('-');
  const program = programs[os];
  if (!program) throw new Error(`no program given for ${os} (package ${name})`);
  const dir = join(work, name);
  const inPackage = programInPackage(os);
  mkdirSync(join(dir, dirname(inPackage)), { recursive: true });
  copyFileSync(program, join(dir, inPackage));
  chmodSync(join(dir, inPackage), 0o755);
  const what = { darwin: 'macOS (a universal program: x86_64 and arm64)', win32: 'Windows x64' }[os] ?? `${os} ${cpu}`;
  writeFileSync(
    join(dir, 'package.json'),
    JSON.stringify(
      {
        name,
        version,
        description: `The trelmo-bridge program for ${what}; installed by trelmo-bridge-client, which finds it`,
        license: 'UNLICENSED',
        os: [os],
        cpu: [cpu],
        files: [dirname(inPackage), 'README.md'],
        // Package managers that keep packages zipped (Yarn PnP) must unpack a program.
        preferUnplugged: true,
      },
      null,
      2,
    ) + '\n',
  );
  writeFileSync(
    join(dir, 'README.md'),
    `# ${name}\n\nThe \`trelmo-bridge\` program ${version} for ${what}, at \`${inPackage}\`.\n` +
      'Install `trelmo-bridge-client` instead: it depends on this package for this platform and ' +
      'finds the program (`resolveBridgeBinary()`).\n',
  );
  written.push(pack(dir));
}

// The client: its packed files with the optional dependencies added.
const client = join(work, 'client');
mkdirSync(client, { recursive: true });
execFileSync('tar', ['-xzf', resolve(clientTarball), '-C', client, '--strip-components=1']);
const manifestPath = join(client, 'package.json');
const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
if (manifest.version !== version) {
  throw new Error(`clients/node/package.json says version ${manifest.version}, the project ${version}`);
}
manifest.optionalDependencies = Object.fromEntries(Object.values(platformPackages).map((name) => [name, version]));
writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + '\n');
written.push(pack(client));
console.log(written.join('\n'));
