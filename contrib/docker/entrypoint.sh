#!/bin/sh
# Writes the container's configuration from its environment, then runs the
# server in its place (so it gets the signals: SIGTERM stops it, SIGHUP reloads).
#
#   HALVEC_TOKEN    the gateway's token (or the file /run/secrets/halvec_token); required
#   HALVEC_ROLE     single (default), origin or edge
#   HALVEC_MASTER   edge: the origin's host:port, e.g. origin:2019
#   HALVEC_PEERS    origin: the edges' addresses, comma-separated, e.g. 172.28.0.21,172.28.0.22
#   HALVEC_CONFIG   a configuration file of your own instead of all of the above
set -eu

# The server; another binary can stand in for it (the tests use one).
halvec="${HALVEC_BIN:-/opt/halvec/bin/halvec}"

if [ -n "${HALVEC_CONFIG:-}" ]; then
  exec "$halvec" -c "$HALVEC_CONFIG"
fi

fail() {
  echo "halvec-entrypoint: $*" >&2
  exit 1
}

token="${HALVEC_TOKEN:-}"
if [ -z "$token" ] && [ -r /run/secrets/halvec_token ]; then
  token="$(tr -d '\r\n' < /run/secrets/halvec_token)"
fi
[ -n "$token" ] || fail "set HALVEC_TOKEN or the secret halvec_token: the gateway listens on every interface and needs a token"
[ "${#token}" -ge 16 ] || fail "the token is shorter than 16 characters"

# Values go into TOML strings: allow no quote, backslash or control character,
# so that a value cannot end its string and add settings.
toml_safe() {
  case "$2" in
    *[\"\\]* | *[[:cntrl:]]*) fail "$1 holds a quote, a backslash or a control character" ;;
  esac
}
toml_safe HALVEC_TOKEN "$token"

config="${HOME:-/var/lib/halvec}/config.toml"
umask 077
{
  cat <<TOML
# Written by halvec-entrypoint at container start.
[Plugins.RTMP]
ListenAddr = ":1935"

[Plugins.HDL]
ListenAddr = ":8080"

[Plugins.Vistrel]
ListenAddr = ":8081"

[Plugins.GateWay]
ListenAddr = ":8000"
Token = "$token"

[Plugins.RecordFlv]
Path = "resource"

TOML
  case "${HALVEC_ROLE:-single}" in
    single) ;;
    origin)
      peers=""
      old_ifs="$IFS"
      IFS=,
      for p in ${HALVEC_PEERS:-}; do
        toml_safe HALVEC_PEERS "$p"
        [ -n "$p" ] && peers="${peers:+$peers, }\"$p\""
      done
      IFS="$old_ifs"
      [ -n "$peers" ] || fail "an origin needs HALVEC_PEERS, the addresses of its edges"
      printf '[Plugins.Cluster]\nListenAddr = ":2019"\nPeers = [%s]\n' "$peers"
      ;;
    edge)
      master="${HALVEC_MASTER:-}"
      [ -n "$master" ] || fail "an edge needs HALVEC_MASTER, its origin's host:port"
      toml_safe HALVEC_MASTER "$master"
      printf '[Plugins.Cluster]\nMaster = "%s"\n' "$master"
      ;;
    *) fail "HALVEC_ROLE is single, origin or edge, not ${HALVEC_ROLE}" ;;
  esac
} > "$config"

exec "$halvec" -c "$config"
