import fs from 'node:fs';
import path from 'node:path';

export const LEASE_FILE = 'service.native-lease';

// The core rewrites the lease at every start; a service whose nonce is no longer the lease's has been
// replaced by a newer one and must not change any run.
export function checkLease(directory, nonce, ownerPid) {
  const file = path.join(directory, LEASE_FILE);
  let text;
  try {
    const stat = fs.lstatSync(file);
    if (!stat.isFile()) return { error: 'owner_gate_ambiguous' };
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return { error: 'owner_gate_ambiguous' };
  }
  let lease;
  try {
    lease = JSON.parse(text);
  } catch {
    return { error: 'owner_gate_ambiguous' };
  }
  if (!lease || typeof lease.nonce !== 'string' || !Number.isInteger(lease.pid)) return { error: 'owner_gate_ambiguous' };
  if (lease.nonce !== nonce) return { error: 'owner_changed' };
  if (ownerPid !== undefined && lease.pid !== ownerPid) return { error: 'owner_changed' };
  return { value: lease };
}
