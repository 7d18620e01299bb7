#!/bin/sh
# The smallest stdio MCP server that completes a handshake: it answers initialize and ignores the rest.
# A connection's upstream that costs the machine almost nothing, so that hundreds of idle connections can
# be opened to count the gateway's own memory per connection.
while IFS= read -r line; do
  case "$line" in
    *'"initialize"'*)
      id=$(printf '%s\n' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"tiny","version":"1"}}}\n' "$id"
      ;;
  esac
done
