#!/bin/sh
# Runs a command as root inside a Debian root file system (one that
# scripts/debian-root.sh made), as on a machine of its own: an environment
# that holds only PATH and HOME, its own /proc, /sys, /dev, /dev/pts and
# /dev/shm, and the host's CA bundle added to its certificates (our package
# registries are reached through a proxy with its own certificate authority).
# Nothing else of the host goes in, apart from its name servers.
#
#   scripts/debian-run.sh [--bind HOST_DIR:ROOT_DIR]... ROOT COMMAND [ARG]...
#
# The command runs in new mount and PID namespaces, with ROOT made the
# namespace's root by pivot_root rather than by chroot: user namespaces (and
# so WebKit's bubblewrap sandbox) are refused to chrooted processes. Every
# mount lives only in that mount namespace and every process in that PID
# namespace, so both go when the command ends, on every way out, even when
# this script is killed. Needs root.
set -eu

binds=""
while [ "${1:-}" = "--bind" ]; do
  binds="$binds
$2"
  shift 2
done
if [ $# -lt 2 ]; then
  echo "usage: $0 [--bind HOST_DIR:ROOT_DIR]... ROOT COMMAND [ARG]..." >&2
  exit 2
fi
root=$(realpath "$1")
shift
[ -f "$root/etc/debian_version" ] || { echo "debian-run: $root is no Debian root" >&2; exit 1; }

# The host's CA bundle, as the registries' clients here are told of it.
ca=${NODE_EXTRA_CA_CERTS:-${SSL_CERT_FILE:-}}
if [ -n "$ca" ] && [ -f "$ca" ]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp "$ca" "$root/usr/local/share/ca-certificates/host-ca-bundle.crt"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

export DEBIAN_RUN_ROOT="$root" DEBIAN_RUN_BINDS="$binds"
exec unshare --mount --pid --fork --kill-child --propagation private -- /bin/sh -eu -c '
  r=$DEBIAN_RUN_ROOT
  mount --bind "$r" "$r"
  printf "%s\n" "$DEBIAN_RUN_BINDS" | while IFS=: read -r from to; do
    [ -n "$from" ] || continue
    mkdir -p "$from" "$r$to"
    mount --bind "$from" "$r$to"
  done
  mount -t proc proc "$r/proc"
  mount -t sysfs sysfs "$r/sys" 2>/dev/null || mount --rbind /sys "$r/sys"
  mount -t tmpfs -o mode=755,nosuid dev "$r/dev"
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<EOF
$node
EOF
    mknod -m 666 "$r/dev/$name" c "$major" "$minor"
  done
  mkdir "$r/dev/pts" "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$r/dev/shm"
  ln -s /proc/self/fd "$r/dev/fd"
  ln -s /proc/self/fd/0 "$r/dev/stdin"
  ln -s /proc/self/fd/1 "$r/dev/stdout"
  ln -s /proc/self/fd/2 "$r/dev/stderr"
  mount -t tmpfs -o mode=755,nosuid,nodev run "$r/run"
  mkdir -p "$r/run/lock" && chmod 1777 "$r/run/lock"
  cd "$r"
  mkdir -p .host-root
  pivot_root . .host-root
  umount -l /.host-root
  rmdir /.host-root
  unset DEBIAN_RUN_ROOT DEBIAN_RUN_BINDS
  exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root /bin/sh -c "cd /root && update-ca-certificates >/dev/null 2>&1; exec \"\$@\"" sh "$@"
' sh "$@"
