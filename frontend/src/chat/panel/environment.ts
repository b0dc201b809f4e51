// The local environment's setup: the commands a project's own files ask for, found from the names in
// its root folder. Nothing here runs them; the environment tab runs each only on a permit.

export interface SetupCommand {
  // the file the command was found from
  from: string;
  command: string;
}

// First match per ecosystem: a lock file says which installer the project uses.
const RULES: Array<{ files: string[]; command: string }[]> = [
  [
    { files: ["pnpm-lock.yaml"], command: "pnpm install --frozen-lockfile" },
    { files: ["yarn.lock"], command: "yarn install --frozen-lockfile" },
    { files: ["package-lock.json"], command: "npm ci" },
    { files: ["package.json"], command: "npm install" },
  ],
  [
    { files: ["requirements.txt"], command: "python3 -m venv .venv && .venv/bin/pip install -r requirements.txt" },
    { files: ["pyproject.toml"], command: "python3 -m venv .venv && .venv/bin/pip install -e ." },
  ],
  [{ files: ["Cargo.toml"], command: "cargo fetch" }],
  [{ files: ["go.mod"], command: "go mod download" }],
  [{ files: ["Gemfile"], command: "bundle install" }],
  [{ files: ["CMakeLists.txt"], command: "cmake -S . -B build" }],
  [
    { files: ["setup.sh"], command: "sh ./setup.sh" },
    { files: ["bootstrap.sh"], command: "sh ./bootstrap.sh" },
  ],
];

export function setupCommands(rootNames: string[]): SetupCommand[] {
  const names = new Set(rootNames);
  const out: SetupCommand[] = [];
  for (const ecosystem of RULES) {
    const hit = ecosystem.find((rule) => rule.files.every((f) => names.has(f)));
    if (hit) out.push({ from: hit.files[0], command: hit.command });
  }
  return out;
}

// Setup may download and build for a while; the core allows at most this long.
export const SETUP_TIMEOUT_SECS = 900;
