// Stand-in for the runner's headers helper: reports how it was started.
import process from 'node:process';

console.log(`mcp-headers.mjs: pid ${process.pid}, arguments ${JSON.stringify(process.argv.slice(2))}`);
