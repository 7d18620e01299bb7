#!/usr/bin/env bash
# Sets everything up, builds Release and starts the Corvallen desktop application.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build-release.sh build/release
exec ./scripts/start-app.sh build/release/bin/corvallen
