// The benchmark's peers: the tables of bench/run.sh counted by DuckDB and by polars, each in
// its own usual way, from Node.js.
//
//   node bench/peers.mjs MODULES_DIR TOOL TABLE FILE
//
// MODULES_DIR is the directory the packages were installed into (bench/run.sh installs them in
// build-bench/peers/); TOOL is duckdb or polars; TABLE is one of
//
//   oneway   columns 1-2 (age)
//   twoway   columns 1-2 by column 3 (age by sex)
//   wide     columns 6-10 by columns 4-5 (income by region)
//   start    nothing: the package loaded and ready (DuckDB connected), the time of starting
//
// Every line of FILE is one case. The output is one line per code or cell that holds cases:
// the text of its columns as the file holds it (spaces kept), then the count, separated by tabs
// and sorted. Codes are not read as numbers: a blank field, 99 or a code that is not a number
// is a group like any other, as it would be in an analyst's query.
//
// DuckDB reads FILE with read_csv as one column of whole lines (no delimiter, no quote, no
// header), a .gz file as such, and groups on substr(line, ...). polars scans FILE as CSV of one
// string column (a separator byte no line holds, no quote, no type guessing) and groups on
// str.slice in its streaming engine, which polars advises for large files (its default in-memory
// engine took four times as long and three times the memory here); this build of polars has no
// gzip reader, so a .gz file is inflated by Node's zlib into memory and read from there.
import { createRequire } from 'node:module';
import path from 'node:path';
import fs from 'node:fs';
import zlib from 'node:zlib';

const [modulesDir, tool, table, file] = process.argv.slice(2);
const fields = {
  oneway: [[1, 2]],
  twoway: [[1, 2], [3, 1]],
  wide: [[6, 5], [4, 2]],
  start: [],
};
if (!modulesDir || !['duckdb', 'polars'].includes(tool) || !(table in fields) ||
    (table !== 'start' && !file)) {
  process.stderr.write('usage: node peers.mjs MODULES_DIR duckdb|polars oneway|twoway|wide|start FILE\n');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(modulesDir), 'node_modules', 'peers.cjs'));
const columns = fields[table];  // [first column (1-based), width]

function sqlString(text) { return `'${text.replaceAll("'", "''")}'`; }

async function duckdb() {
  const { DuckDBInstance } = require('@duckdb/node-api');
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  if (columns.length === 0) {
    await connection.run('SELECT 1');
    return [];
  }
  const keys = columns.map(([first, width], i) => `substr(line, ${first}, ${width}) AS k${i}`);
  const names = columns.map((_, i) => `k${i}`).join(', ');
  const sql = `SELECT ${keys.join(', ')}, count(*) AS n
    FROM read_csv(${sqlString(file)}, columns = {'line': 'VARCHAR'}, delim = '', quote = '',
                  escape = '', header = false, auto_detect = false)
    GROUP BY ${names} ORDER BY ${names}`;
  const reader = await connection.runAndReadAll(sql);
  return reader.getRows().map((row) => row.map(String));
}

function polars() {
  const pl = require('nodejs-polars');
  if (columns.length === 0) return [];
  const options = { hasHeader: false, sep: '\x1f', quoteChar: '', inferSchemaLength: 0 };
  const frame = file.endsWith('.gz')
    ? pl.readCSV(zlib.gunzipSync(fs.readFileSync(file)), options).lazy()
    : pl.scanCSV(file, options);
  const names = columns.map((_, i) => `k${i}`);
  const counts = frame
    .select(columns.map(([first, width], i) =>
      pl.col('column_1').str.slice(first - 1, width).alias(names[i])))
    .groupBy(names)
    .agg(pl.len().alias('n'))
    .sort(names)
    .collectSync({ engine: 'streaming' });
  return counts.rows().map((row) => row.map(String));
}

try {
  const rows = tool === 'duckdb' ? await duckdb() : polars();
  process.stdout.write(rows.map((row) => row.join('\t') + '\n').join(''));
} catch (error) {
  process.stderr.write(`peers.mjs: ${tool} ${table}: ${error.message}\n`);
  process.exit(1);
}
