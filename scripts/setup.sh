#!/usr/bin/env bash
# Installs what the build and the tests need, skipping whatever is already present.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

pkgs=(build-essential cmake ninja-build pkgconf ccache git
      libboost1.81-dev libssl-dev nlohmann-json3-dev libicu-dev lld
      libsqlite3-dev sqlite3 libfmt-dev libgtest-dev libgmock-dev
      nodejs npm curl ca-certificates openssl procps minisign
      libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev libx11-dev libxext-dev libxtst-dev
      xvfb xauth x11-utils xdotool iproute2 imagemagick webkit2gtk-driver chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node/npm may come from elsewhere than Debian; accept any working install.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages: reinstall only when the lock file changed since the last install.
cd "$here"
stamp=node_modules/.corvallen-lock
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
# The web UI is its own npm package; the build installs it the same way when setup has not.
if [[ -f frontend/package-lock.json ]]; then
  stamp=frontend/node_modules/.corvallen-lock
  if [[ ! -f $stamp ]] || ! cmp -s frontend/package-lock.json "$stamp"; then
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
    cp frontend/package-lock.json "$stamp"
  fi
fi
