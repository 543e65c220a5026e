#!/usr/bin/env bash
# Runs a command with loopback as its only network. The toolkit reaches for public addresses when it
# is imported (and may install or report things at run time), and tests may reach loopback only, so
# every test process that imports or runs it starts through here.
#
#   tests/realtoolkit/sealed.sh COMMAND [ARG...]
#
# A network namespace of its own (`unshare -n`, as root), "lo" brought up, and proof of the seal made
# without sending anything: /proc/net follows the namespace (/sys/class/net does not), so the only
# interface there must be lo, with no IPv4 route and IPv6 routes on lo alone. Servers the command
# starts on loopback are reachable from inside only, so their ports are the command's own.
# Where the namespace cannot be made this fails: the command never runs unsealed.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

if ! unshare -n -- true 2>/dev/null; then
    echo "sealed: a network namespace of its own cannot be made here (unshare -n: $(unshare -n -- true 2>&1 || true))." >&2
    echo "sealed: the command does not run without it: $*" >&2
    exit 1
fi

exec unshare -n -- bash -c '
    set -euo pipefail
    ip link set lo up || { echo "sealed: cannot bring up lo (iproute2 missing?)" >&2; exit 1; }
    others=$(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d " " | grep -vx lo || true)
    routes=$(tail -n +2 /proc/net/route)
    routes6=$(awk "\$10 != \"lo\"" /proc/net/ipv6_route)
    if [ -n "$others" ] || [ -n "$routes" ] || [ -n "$routes6" ]; then
        echo "sealed: NOT sealed: interfaces [$others], IPv4 routes [$routes], IPv6 routes off lo [$routes6]" >&2
        exit 1
    fi
    echo "sealed: loopback only (interfaces: lo; no IPv4 route; IPv6 routes on lo only): $1" >&2
    exec "$@"
' sealed "$@"
