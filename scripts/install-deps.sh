#!/bin/sh
# Installs the Debian packages that building and testing tarvelo needs, if
# any is missing. Extra package names may be given as arguments, also of
# another architecture (wine32:i386).
set -eu
packages="cmake make g++ binutils googletest nlohmann-json3-dev gdb util-linux python3-jsonschema help2man bash-completion librsvg2-bin netpbm libxml2-utils $*"
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "installing:$missing"
# Packages of another architecture (name:i386) need it added before the update.
case "$missing" in
  *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386 ;;
esac
# Another process may hold the package lock for a while on a shared machine.
$sudo apt-get -o DPkg::Lock::Timeout=300 update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends $missing
