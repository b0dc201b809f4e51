// Loaded into a service under test (NODE_OPTIONS=--import): notes the file of every fsync, one line
// each, in VELQUIN_TEST_FSYNC_LOG, so a test can tell which writes were on disk when.
import fs from 'node:fs';

const log = process.env.VELQUIN_TEST_FSYNC_LOG;
const fsync = fs.fsyncSync;
fs.fsyncSync = (fd) => {
  const done = fsync(fd);
  fs.appendFileSync(log, `${fs.readlinkSync(`/proc/self/fd/${fd}`)}\n`);
  return done;
};
