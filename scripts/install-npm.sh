#!/bin/sh
# Installs the npm packages of the page tests (playwright-core, which drives
# the system Chromium and downloads no browser). Runs `npm ci` only when
# node_modules is missing or older than package-lock.json, so it is cheap to
# call before every test run.
set -eu

root=$(CDPATH= cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

if [ -d node_modules ] && [ ! package-lock.json -nt node_modules ]; then
  exit 0
fi

npm ci --no-audit --no-fund
# npm ci may leave the directory's time untouched when nothing changed.
touch node_modules
