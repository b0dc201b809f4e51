#!/usr/bin/env bash
# Installs the Debian and npm packages the build and the tests need; skips what is present.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(
  cmake ninja-build pkg-config g++ ccache
  nlohmann-json3-dev libasio-dev libfmt-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libsecret-1-dev libnotify-dev libbrotli-dev libpng-dev libarchive-dev libre2-dev libicu-dev libgumbo-dev libgmime-3.0-dev
  libcpp-httplib-dev libsimdjson-dev libwslay-dev xdg-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick chromium gnome-keyring dbus-daemon dbus-x11 nodejs npm
  iproute2 minisign openbox x11-utils bubblewrap clang-16 libclang-rt-16-dev dovecot-imapd python3-aiosmtpd
  libpocketsphinx-dev pocketsphinx-en-us pocketsphinx libpulse-dev libasound2-dev pulseaudio pulseaudio-utils espeak-ng sox
  libreoffice-calc-nogui python3-uno gnumeric
)

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # nodejs/npm may come from outside Debian's packages on this machine
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "deps: Debian packages present"
fi

# npm packages of each JavaScript folder, installed from its lock file when it has one.
for dir in frontend testing testing/codex-peer e2e agent-kernel; do
  [ -f "$dir/package.json" ] || continue
  # A folder that uses no package (the kernel service) has nothing to install.
  grep -q '"\(dev\)\?[dD]ependencies"' "$dir/package.json" || continue
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules/.installed" ]; then
    echo "deps: npm install in $dir"
    if [ -f "$dir/package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    else
      (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
    fi
    touch "$dir/node_modules/.installed"
  fi
done
