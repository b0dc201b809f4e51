#!/usr/bin/env bash
# The program's version is written in VERSION alone: the front end's package names none of its
# own, nor does its lock file, so a release bump cannot leave a second, stale number behind.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
python3 - "$root" <<'PY'
import json, sys
root = sys.argv[1]
package = json.load(open(f"{root}/frontend/package.json"))
lock = json.load(open(f"{root}/frontend/package-lock.json"))
found = [where for where, doc in (("package.json", package), ("package-lock.json", lock),
                                  ("package-lock.json packages['']", lock.get("packages", {}).get("", {})))
         if "version" in doc]
if found:
    sys.exit("a version besides VERSION in: " + ", ".join(found))
if "VERSION?raw" not in open(f"{root}/frontend/src/boot/site.ts").read():
    sys.exit("the front end no longer reads VERSION")
print("version_source: VERSION is the only source")
PY
