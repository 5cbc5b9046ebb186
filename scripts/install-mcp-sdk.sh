#!/usr/bin/env bash
# Installs the MCP TypeScript SDK that the mcp_sdk test drives `tesk-cli mcp` with, exactly as
# tests/mcp-sdk/package-lock.json pins it. Idempotent: an install made from the current lock file
# is left as it is, so only the first run (or a changed lock file) needs the npm registry.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/tests/mcp-sdk"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-mcp-sdk: npm not found; run scripts/install-deps.sh as root" >&2
  exit 1
fi

stamp="$dir/node_modules/.tesk-lock-sha256"
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d "$dir/node_modules/@modelcontextprotocol/sdk" ]; then
  exit 0
fi

(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
echo "$want" >"$stamp"
echo "install-mcp-sdk: installed $(cd "$dir" && node -p 'require("./node_modules/@modelcontextprotocol/sdk/package.json").version' 2>/dev/null || echo '?') into tests/mcp-sdk/node_modules"
