// The project's development server: records how it was started under
// records/, then serves on the host and port it was given.
const fs = require('fs');
const path = require('path');
const args = process.argv.slice(2);
const value = (flag) => args[args.indexOf(flag) + 1];
const dir = path.join(__dirname, 'records');
fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
const record = JSON.stringify({ argv: process.argv, env: process.env, cwd: process.cwd() });
fs.writeFileSync(path.join(dir, '.dev.json'), record);
fs.renameSync(path.join(dir, '.dev.json'), path.join(dir, 'dev.json'));
console.log('dev server on ' + value('--host') + ':' + value('--port'));
require('http').createServer((q, s) => s.end('dev\n')).listen(Number(value('--port')), value('--host'));
