// Prints the size of every built file and its Brotli form, as the program embeds them.
import { readFileSync, readdirSync } from 'node:fs';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = new URL('../dist/', import.meta.url);
const files = ['index.html', ...readdirSync(new URL('assets/', dist)).map((f) => `assets/${f}`)];
let raw = 0;
let packed = 0;
for (const file of files) {
  const body = readFileSync(new URL(file, dist));
  const size = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_LGWIN]: 22 } }).length;
  raw += body.length;
  packed += size;
  console.log(`${file.padEnd(32)} ${String(body.length).padStart(8)} ${String(size).padStart(8)}`);
}
console.log(`${'total'.padEnd(32)} ${String(raw).padStart(8)} ${String(packed).padStart(8)}`);
