// Debian's dovecot as a real IMAP peer for the mail tests, the end-to-end tests and the listing
// bench: IMAPS with a test CA made by openssl, XOAUTH2 checked against a token endpoint (the mail
// stand-in's /tokeninfo), a Maildir of messages made by make_mailbox.py. Needs root: dovecot drops
// to its own users. A machine where scripts/deps.sh ran has all of it, so a server that does not
// start is the caller's failure, with the reason.
//
// As a module: makeTestCertificates(dir) and startDovecot({dir, port, tokenOrigin, bulk}).
// As a program:
//   node dovecot.mjs certs DIR                                   the certificates only
//   node dovecot.mjs serve DIR PORT TOKEN_ORIGIN [BULK]          prints "PORT <n>" once it listens,
//                                                                or "FAIL <reason>"; ends with its stdin
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const DOVECOT = '/usr/sbin/dovecot';

const run = (program, args, options = {}) => spawnSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });

/** A test CA and a server certificate for 127.0.0.1 signed by it, in `dir`: ca.crt, server.crt, server.key. */
export function makeTestCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  const steps = [
    ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2', '-subj', '/CN=mail-test-ca'],
    ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'],
    ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.crt', '-days', '2',
      '-extfile', 'ext.cnf'],
  ];
  for (const args of steps) {
    const r = run('openssl', args, { cwd: dir });
    if (r.status !== 0) throw new Error(`openssl ${args[0]} failed: ${r.stderr || r.error?.message}`);
  }
  return { ca: join(dir, 'ca.crt'), cert: join(dir, 'server.crt'), key: join(dir, 'server.key') };
}

function dovecotUser() {
  const line = readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.startsWith('dovecot:'));
  if (!line) throw new Error('there is no user dovecot (the dovecot package makes it)');
  const [, , uid, gid] = line.split(':');
  return { uid: Number(uid), gid: Number(gid) };
}

function chownTree(path, { uid, gid }) {
  chownSync(path, uid, gid);
  if (!statSync(path).isDirectory()) return;
  for (const name of readdirSync(path)) chownTree(join(path, name), { uid, gid });
}

function config(dir, port, { uid, gid }) {
  return `protocols = imap
listen = 127.0.0.1
base_dir = ${dir}/run
state_dir = ${dir}/state
log_path = ${dir}/dovecot.log
ssl = required
ssl_cert = <${dir}/server.crt
ssl_key = <${dir}/server.key
auth_mechanisms = xoauth2
mail_location = maildir:${dir}/mail/%u
first_valid_uid = ${uid}
first_valid_gid = ${gid}
default_internal_user = dovecot
default_internal_group = dovecot
default_login_user = dovenull
passdb {
  driver = oauth2
  mechanisms = xoauth2
  args = ${dir}/oauth2.conf
}
userdb {
  driver = static
  args = uid=${uid} gid=${gid} home=${dir}/mail/%u
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \\Sent
  }
  mailbox Junk {
    special_use = \\Junk
  }
  mailbox Trash {
    special_use = \\Trash
  }
  mailbox Archive {
    special_use = \\Archive
  }
}
service imap-login {
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = ${port}
    ssl = yes
  }
}
protocol imap {
  mail_max_userip_connections = 200
}
`;
}

const listening = (port) => new Promise((resolve) => {
  const socket = connect(port, '127.0.0.1');
  socket.once('connect', () => (socket.destroy(), resolve(true)));
  socket.once('error', () => resolve(false));
});

/**
 * Serves IMAPS on `port` from `dir` (which it fills), asking `tokenOrigin` + "/tokeninfo" about each
 * token; `bulk`: that many plain messages in INBOX instead of the fixture set. Resolves once the
 * server listens, with its CA, its log and `stop`; rejects with the reason it did not start.
 */
export async function startDovecot({ dir, port, tokenOrigin, bulk = 0, waitMs = 60_000 }) {
  if (!existsSync(DOVECOT)) throw new Error(`${DOVECOT} is missing (scripts/deps.sh installs dovecot-imapd)`);
  if (process.getuid() !== 0) throw new Error('dovecot needs root to drop to its own users');
  for (const sub of ['run', 'state']) mkdirSync(join(dir, sub), { recursive: true });
  const { ca } = makeTestCertificates(dir);
  const user = dovecotUser();
  const maildir = join(dir, 'mail', 'user@example.com');
  const made = run('python3', [join(here, 'make_mailbox.py'), maildir, ...(bulk > 0 ? ['--bulk', String(bulk)] : [])]);
  if (made.status !== 0) throw new Error(`make_mailbox.py failed: ${made.stderr || made.error?.message}`);
  chownTree(join(dir, 'mail'), user);
  chmodSync(dir, 0o755);
  writeFileSync(join(dir, 'oauth2.conf'), `tokeninfo_url = ${tokenOrigin}/tokeninfo?access_token=\nusername_attribute = email\n`);
  writeFileSync(join(dir, 'dovecot.conf'), config(dir, port, user));
  const log = () => (existsSync(join(dir, 'dovecot.log')) ? readFileSync(join(dir, 'dovecot.log'), 'utf8') : '');
  const child = spawn(DOVECOT, ['-F', '-c', join(dir, 'dovecot.conf')], { stdio: 'ignore' });
  let exited = null;
  child.once('exit', (code, signal) => (exited = signal ?? code));
  const stop = () => new Promise((resolve) => {
    if (exited !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  const until = Date.now() + waitMs;
  while (!(await listening(port))) {
    if (exited !== null || Date.now() > until) {
      await stop();
      throw new Error(`dovecot did not listen on port ${port} (${exited !== null ? `it ended: ${exited}` : 'still starting'}); its log:\n${log()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { port, ca, log, stop };
}

async function main([command, ...args]) {
  if (command === 'certs') {
    makeTestCertificates(args[0]);
    return;
  }
  if (command !== 'serve') throw new Error('usage: dovecot.mjs certs DIR | serve DIR PORT TOKEN_ORIGIN [BULK]');
  const [dir, port, tokenOrigin, bulk] = args;
  let server;
  try {
    server = await startDovecot({ dir, port: Number(port), tokenOrigin, bulk: Number(bulk || 0) });
  } catch (e) {
    // one line: the caller reads the reason from it
    process.stdout.write(`FAIL ${String(e.message).replace(/\n/g, ' | ')}\n`);
    process.exit(1);
  }
  process.stdout.write(`PORT ${server.port}\n`);
  process.stdin.resume();
  process.stdin.on('end', async () => {
    await server.stop();
    process.exit(0);
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => {
    process.stderr.write(`${e.message}\n`);
    process.exit(1);
  });
}
