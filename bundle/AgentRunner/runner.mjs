// Stand-in for the Tavro agent runner: reports how it was started, has the headers
// helper it was given report too, then runs until it is stopped, as an agent does.
import { execFileSync } from 'node:child_process';
import process from 'node:process';

const args = process.argv.slice(2);
const valueAfter = (flag) => {
  const at = args.indexOf(flag);
  return at >= 0 ? args[at + 1] : undefined;
};

console.log(`runner.mjs: pid ${process.pid}, parent ${process.ppid}`);
console.log(`runner.mjs: working directory ${process.cwd()}`);
console.log(`runner.mjs: runtime ${process.argv0} (${process.execPath})`);
console.log(`runner.mjs: script ${process.argv[1]}`);
console.log(`runner.mjs: arguments ${JSON.stringify(args)}`);

const helper = valueAfter('--mcp-headers-helper');
if (helper) {
  process.stdout.write(execFileSync(process.execPath, [helper], { encoding: 'utf8' }));
}

const stop = (signal) => {
  console.log(`runner.mjs: stopping on ${signal}`);
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
setInterval(() => {}, 1 << 30);
console.log('runner.mjs: running until stopped');
