// An IMAP server over TLS that misbehaves, one way per run (all but the last after a successful login):
//   literal  - a FETCH reply announcing a literal of four gigabytes, then a trickle of bytes
//   line     - a reply line of 40 MiB that never ends
//   nesting  - a LIST reply nested a hundred thousand parentheses deep
//   bad      - the login is refused with a tagged BAD
//   trickle  - every command after the login is answered with one byte now and then, never a line
//   slow-greeting - the greeting itself comes a byte at a time and never ends
// The certificate, key and mode come from HOSTILE_IMAP_CERT, HOSTILE_IMAP_KEY and HOSTILE_IMAP_MODE;
// prints "PORT <n>" once it listens.
import tls from 'node:tls';
import fs from 'node:fs';

const { HOSTILE_IMAP_CERT: cert, HOSTILE_IMAP_KEY: key, HOSTILE_IMAP_MODE: mode } = process.env;
// Each byte keeps a client's single read alive; only a deadline of its own ends the wait.
function trickle(socket) {
  const timer = setInterval(() => socket.write('x'), 50);
  socket.on('close', () => clearInterval(timer));
}

const server = tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (socket) => {
  socket.on('error', () => {});
  if (mode === 'slow-greeting') return trickle(socket);
  socket.write('* OK hostile ready\r\n');
  let pending = '';
  socket.on('data', (chunk) => {
    pending += chunk.toString('latin1');
    let at;
    while ((at = pending.indexOf('\r\n')) >= 0) {
      const line = pending.slice(0, at);
      pending = pending.slice(at + 2);
      const [tag, verb] = line.split(' ');
      if (!verb) continue;
      const command = verb.toUpperCase();
      if (command === 'AUTHENTICATE') {
        socket.write(mode === 'bad' ? `${tag} BAD no\r\n` : `${tag} OK logged in\r\n`);
      } else if (command === 'LOGOUT') {
        socket.end(`* BYE\r\n${tag} OK\r\n`);
      } else if (mode === 'literal') {
        socket.write('* 1 FETCH (UID 1 BODY[] {4294967296}\r\n');
        const flood = setInterval(() => socket.write('x'.repeat(1024)), 20);
        socket.on('close', () => clearInterval(flood));
      } else if (mode === 'trickle') {
        trickle(socket);
      } else if (mode === 'line') {
        const piece = 'A'.repeat(1 << 20);
        for (let i = 0; i < 40; i++) socket.write(piece);
      } else if (mode === 'nesting') {
        socket.write(`* LIST ${'('.repeat(100000)}\r\n${tag} OK\r\n`);
      } else {
        socket.write(`${tag} OK\r\n`);
      }
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
