import path from 'node:path';

// The core passes exactly: --directory <folder> --native-lease <nonce>.
export function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i];
    if (name !== '--directory' && name !== '--native-lease') return { error: `unknown argument ${name}` };
    const value = argv[i + 1];
    if (typeof value !== 'string' || value === '' || value.startsWith('--')) return { error: `${name} needs a value` };
    const key = name === '--directory' ? 'directory' : 'nonce';
    if (options[key] !== undefined) return { error: `${name} given twice` };
    options[key] = value;
    i += 1;
  }
  if (!options.directory) return { error: '--directory is required' };
  if (!options.nonce) return { error: '--native-lease is required' };
  if (!path.isAbsolute(options.directory)) return { error: '--directory must be absolute' };
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(options.nonce)) {
    return { error: '--native-lease must be a nonce' };
  }
  return { value: options };
}
