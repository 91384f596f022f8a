// What an Electron-style app would do with the same list: JSON.stringify with
// two-space indentation and a plain file write, then a read and JSON.parse.
// Usage: node store_baseline.js <work folder> [runs]
const fs = require("fs");
const path = require("path");
const folder = process.argv[2];
const runs = Number(process.argv[3] || 5);
const data = JSON.parse(fs.readFileSync(path.join(folder, "input.json"), "utf8"));
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const now = () => Number(process.hrtime.bigint()) / 1e6;
const save = [], load = [], serialise = [], parse = [];
const file = path.join(folder, "node-conversations.json");
for (let run = 0; run < runs; run++) {
  let start = now();
  fs.writeFileSync(file, JSON.stringify(data, null, 2));
  save.push(now() - start);
  start = now();
  JSON.parse(fs.readFileSync(file, "utf8"));
  load.push(now() - start);
  start = now();
  const text = JSON.stringify(data, null, 2);
  serialise.push(now() - start);
  start = now();
  JSON.parse(text);
  parse.push(now() - start);
}
console.log(JSON.stringify({ save_ms: median(save), load_ms: median(load), serialise_ms: median(serialise), parse_ms: median(parse) }));
