#!/usr/bin/env bash
# Everything quorvend needs on a fresh Debian machine with R: pandoc (which
# R CMD check uses for README.md and NEWS.md) from Debian's packages when it
# is missing and we may install it, then the R packages that are missing.
#
#   bash tools/setup.sh [bench] [dev]
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v pandoc >/dev/null 2>&1; then
  if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing pandoc from Debian's packages"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pandoc >/dev/null
  else
    echo "pandoc is missing: R CMD check will note that README.md and NEWS.md cannot be checked" >&2
  fi
fi

Rscript tools/install-deps.R "$@"
