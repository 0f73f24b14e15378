#!/usr/bin/env bash
# The demo of what runs today. It grows with the system: once the daemons
# exist it starts a three-node domain on one host and moves a group.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "The node daemons are not built yet; nothing to start."
echo "Built so far: the platform utility layers (see README.md). Run 'make test' to exercise them."
