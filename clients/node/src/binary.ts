import { accessSync, constants, existsSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { BridgeStartError } from './errors.js';

/**
 * The npm package that brings the bridge for each `${process.platform}-${process.arch}`. The
 * release names them as this package's optional dependencies; npm installs the one whose `os`
 * and `cpu` fit. Both macOS packages hold the same universal program.
 */
export const platformPackages: Readonly<Record<string, string>> = {
  'darwin-arm64': 'trelmo-bridge-darwin-arm64',
  'darwin-x64': 'trelmo-bridge-darwin-x64',
  'linux-x64': 'trelmo-bridge-linux-x64',
  'win32-x64': 'trelmo-bridge-win32-x64',
};

/** Where a platform package for `platform` (a `process.platform`) keeps the program. */
export function programInPackage(platform: string): string {
  return platform === 'win32' ? 'bin/trelmo-bridge.exe' : 'bin/trelmo-bridge';
}

/** Where to look for the bridge; everything defaults to this process's own. */
export interface ResolveOptions {
  /** An explicit path: used as it is (after the `.asar` rewrite). */
  bridgePath?: string | undefined;
  /** Where `TRELMO_BRIDGE` is read. Default `process.env`. */
  env?: NodeJS.ProcessEnv | undefined;
  platform?: string | undefined;
  arch?: string | undefined;
  /** The folder the search for the platform package starts in. Default: this module's folder. */
  from?: string | undefined;
}

/**
 * A path inside an Electron archive (`…/app.asar/…`) as the same file in the folder Electron
 * unpacks beside it (`…/app.asar.unpacked/…`): a program cannot be started from inside the
 * archive. Other paths are returned as they are.
 */
export function unpackedPath(path: string): string {
  return path.replace(/\.asar(?=[\\/])/g, '.asar.unpacked');
}

/**
 * The `trelmo-bridge` program to start: the `bridgePath` option, else the `TRELMO_BRIDGE`
 * environment variable, else the program of the installed platform package (found as Node
 * finds a package: in `node_modules` of this module's folder and each folder above it). Inside
 * a packed Electron app the path is rewritten from `app.asar` to `app.asar.unpacked`. Throws a
 * `BridgeStartError` that names everything tried when nothing is found.
 */
export function resolveBridgeBinary(options: ResolveOptions = {}): string {
  if (options.bridgePath !== undefined && options.bridgePath !== '') return unpackedPath(options.bridgePath);
  const fromEnv = (options.env ?? process.env)['TRELMO_BRIDGE'];
  if (fromEnv !== undefined && fromEnv !== '') return unpackedPath(fromEnv);

  const platform = options.platform ?? process.platform;
  const target = `${platform}-${options.arch ?? process.arch}`;
  const tried = ['no bridgePath option', 'TRELMO_BRIDGE is not set'];
  const name = platformPackages[target];
  if (name === undefined) {
    tried.push(`no package is made for ${target} (there are: ${Object.keys(platformPackages).join(', ')})`);
    throw new BridgeStartError(`no trelmo-bridge program found: ${tried.join('; ')}`);
  }
  // Both macOS packages hold the one universal program: an app packed on an arm64 Mac, with
  // only that package installed, runs on an x86_64 Mac too.
  const alternatives = Object.entries(platformPackages)
    .filter(([other]) => other !== target && other.split('-')[0] === target.split('-')[0])
    .map(([, other]) => other);
  const folders = [...ancestors(options.from ?? dirname(fileURLToPath(import.meta.url)))];
  for (const candidate of [name, ...alternatives]) {
    for (const folder of folders) {
      const program = join(folder, 'node_modules', candidate, programInPackage(platform));
      const unpacked = unpackedPath(program);
      if (existsSync(unpacked)) {
        assertRunnable(unpacked, candidate, platform);
        return unpacked;
      }
      // In Electron, files inside the archive exist for fs: the package is there but packed.
      if (unpacked !== program && existsSync(program)) {
        throw new BridgeStartError(
          `${program} is packed inside the app's archive, where it cannot be started: unpack it ` +
            `(electron-builder: "asarUnpack": ["node_modules/${candidate}/**"]; asar: --unpack-dir)`,
        );
      }
    }
  }
  const looked = folders.map((folder) => join(folder, 'node_modules')).join(', ');
  tried.push(`the package ${[name, ...alternatives].join(' or ')} is not installed (looked in ${looked})`);
  throw new BridgeStartError(`no trelmo-bridge program found: ${tried.join('; ')}`);
}

/** The folder and each one above it; the `node_modules` folders themselves are skipped. */
function* ancestors(folder: string): Generator<string> {
  for (let current = folder; ; ) {
    if (basename(current) !== 'node_modules') yield current;
    const parent = dirname(current);
    if (parent === current) return;
    current = parent;
  }
}

function assertRunnable(program: string, name: string, platform: string): void {
  // Windows has no mode bits: a program is one by its name.
  if (platform === 'win32' || process.platform === 'win32') return;
  try {
    accessSync(program, constants.X_OK);
  } catch (error) {
    // An archive tool or a copy that drops the mode bits leaves a program nobody can start.
    throw new BridgeStartError(`${program} from ${name} is not executable (its mode was lost on the way)`, {
      cause: error,
    });
  }
}
