// Writes src/generated/protocol.ts from the protocol's JSON Schema at the top of the
// repository. With --check it writes nothing and fails when the file differs from what the
// schema gives now (run by the tests, so stale types cannot land).
import { readFile, writeFile, mkdir } from 'node:fs/promises';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compile } from 'json-schema-to-typescript';

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
// --schema PATH reads another schema (the tests check that a changed schema is noticed).
const schemaArgument = process.argv.indexOf('--schema');
const schemaPath =
  schemaArgument > 0
    ? resolve(process.argv[schemaArgument + 1])
    : resolve(packageDir, '../../schema/protocol.schema.json');
const outputPath = resolve(packageDir, 'src/generated/protocol.ts');
const check = process.argv.includes('--check');

const schema = JSON.parse(await readFile(schemaPath, 'utf8'));
const banner =
  `// Generated from schema/protocol.schema.json by ` +
  `scripts/generate-types.mjs (npm run generate). Do not edit.\n`;
const source = await compile(schema, 'Protocol', {
  bannerComment: banner,
  additionalProperties: true,
  unreachableDefinitions: true,
  cwd: dirname(schemaPath),
  style: { singleQuote: true, printWidth: 100 },
});

if (check) {
  let current = '';
  try {
    current = await readFile(outputPath, 'utf8');
  } catch {
    // Missing counts as stale.
  }
  if (current !== source) {
    console.error(
      `${relative(process.cwd(), outputPath)} is stale: the schema changed. ` +
        'Run `npm run generate` in clients/node and commit the result.',
    );
    process.exit(1);
  }
  console.log('generated protocol types are up to date');
} else {
  await mkdir(dirname(outputPath), { recursive: true });
  await writeFile(outputPath, source);
}
