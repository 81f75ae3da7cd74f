#!/bin/sh
# Runs one end-to-end test file in a network namespace of its own when that is
# possible (root), with only a loopback device: the sample assistant's fixed
# port 3010 and the tests' other ports are then private to this file, and
# nothing else on the machine can be reached or disturb it.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
