#!/usr/bin/env bash
# Package CI: the .debs for amd64 and i386 checked by lintian, each installed
# with dpkg, tried as a user would (program, short check, man page, bash
# completion, systemd units, the service's command lines as an unprivileged
# user) and purged again, with a check that nothing is left; then the static
# program, tested, and its tarball. Installs what it needs with apt-get. Called
# from .ci/run; runs alone as well: bash scripts/package-ci.sh
#
# It installs and purges the package tarvelo on this machine: run it where
# that is fine (a CI machine, a container).
set -euo pipefail
cd "$(dirname "$0")/.."
export CI="${CI:-true}"
jobs="${TARVELO_JOBS:-$(nproc)}"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

# Correct dependencies of the i386 package need the i386 libraries installed:
# dpkg-shlibdeps otherwise finds the multilib ones (lib32stdc++6, libc6-i386).
sh scripts/install-deps.sh g++-multilib dpkg-dev lintian help2man man-db bash-completion systemd file python3-seccomp \
  libc6:i386 libstdc++6:i386 libgcc-s1:i386

fail() { echo "FAIL: $*" >&2; exit 1; }

# dpkg with its arguments, retried while another process holds its lock.
dpkg_retrying() {
  local attempt output
  for attempt in $(seq 60); do
    if output=$($sudo dpkg "$@" 2>&1); then echo "$output"; return 0; fi
    grep -q "lock" <<<"$output" || { echo "$output" >&2; return 1; }
    sleep 5
  done
  echo "$output" >&2
  return 1
}

build_deb() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTARVELO_BUILD_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && rm -f ./*.deb && cpack -G DEB >/dev/null)
}

# The service's command lines run as an unprivileged user, briefly, with the
# state directory in a temporary one, and as much of the unit's sandbox as
# runs without systemd: its system call filter (seccomp, as systemd applies
# it), a user namespace of its own (PrivateUsers=), no network
# (PrivateNetwork=) and a /proc that shows no other process
# (ProtectProc=invisible). An option the tool refuses, a report it cannot
# write or a system call the filter forbids (SIGSYS, exit code 159) fails
# here, which systemd-analyze verify does not see. Each runs once to its end
# and once stopped by SIGTERM, as TimeoutStartSec= stops it.
run_service_commands() {
  local unit=/usr/lib/systemd/system/tarvelo.service state line short status
  state=$(mktemp -d)
  chmod 755 "$state"
  mkdir "$state/tarvelo"  # what StateDirectory=tarvelo makes
  chown nobody "$state/tarvelo"
  # sandboxed [WRAPPER...] -- COMMAND...: COMMAND in the sandbox, under the
  # filter, started by WRAPPER (not as the namespace's process 1, which a
  # signal it does not catch would not end).
  sandboxed() {
    local wrapper=()
    while [ "$1" != -- ]; do wrapper+=("$1"); shift; done
    shift
    # shellcheck disable=SC2016 # expanded by the sandbox's shell
    setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
      unshare --user --map-root-user --mount --pid --fork --net \
      /bin/sh -c 'mount -t proc -o hidepid=invisible proc /proc && "$@"' sh \
      "${wrapper[@]}" /usr/bin/python3 tests/packaging/run_under_syscall_filter.py "$unit" "$@" </dev/null >/dev/null
  }
  while IFS= read -r line; do
    line=${line#ExecStart=}
    line=${line//%S/$state}
    short=$(sed 's/--duration=[^ ]*/--duration=1s/' <<<"$line")
    # shellcheck disable=SC2086
    sandboxed -- $short || fail "service command failed: $short"
    [ -s "$state"/tarvelo/report.json ] || fail "the service commands wrote no report"
    python3 tests/validate_report.py docs/report.schema.json "$state"/tarvelo/report.json ||
      fail "the report of the service commands does not match docs/report.schema.json"
    rm -f "$state"/tarvelo/report.json
    status=0
    # shellcheck disable=SC2086
    sandboxed timeout --preserve-status -s TERM 2 -- $line || status=$?
    [ "$status" -eq 143 ] || fail "service command stopped by SIGTERM ended with exit code $status, not 143: $line"
    grep -q '"status": *"interrupted"' "$state"/tarvelo/report.json ||
      fail "the stopped service command wrote no interrupted report"
    python3 tests/validate_report.py docs/report.schema.json "$state"/tarvelo/report.json ||
      fail "the report of the stopped service command does not match docs/report.schema.json"
  done < <(grep '^ExecStart=' "$unit")
  rm -rf "$state"
}

# The unit's exposure by `systemd-analyze security --offline`: at most the
# figure the README gives for the package's architecture.
check_service_exposure() {
  local architecture=$1 unit=/usr/lib/systemd/system/tarvelo.service exposure most
  case "$architecture" in
    amd64) most=0.3 ;;
    *) most=0.4 ;;  # i386: also the x86 system calls of an amd64 kernel
  esac
  exposure=$(systemd-analyze security --offline=true --no-pager "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for tarvelo.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level for $unit"
  awk -v exposure="$exposure" -v most="$most" 'BEGIN { exit !(exposure <= most) }' ||
    fail "the exposure of tarvelo.service is $exposure, above $most"
  echo "tarvelo.service ($architecture): exposure $exposure (at most $most)"
}

check_installed_package() {
  local deb="$1" version="$2"
  echo "=== install $(basename "$deb")"
  dpkg_retrying --purge tarvelo >/dev/null
  dpkg_retrying -i "$deb" >/dev/null
  local files
  files=$(dpkg -L tarvelo)

  [ "$(command -v tarvelo)" = /usr/bin/tarvelo ] || fail "tarvelo is not /usr/bin/tarvelo"
  [ "$(tarvelo --version)" = "tarvelo $version" ] || fail "tarvelo --version: $(tarvelo --version)"
  setsid tarvelo --no-wait 1000 </dev/null | grep -qx "no errors detected" || fail "short check"
  [ "$(man -w tarvelo)" = /usr/share/man/man1/tarvelo.1.gz ] || fail "man -w tarvelo: $(man -w tarvelo)"
  sh tests/packaging/man_page_test.sh /usr/share/man/man1/tarvelo.1.gz /usr/bin/tarvelo

  # bash-completion finds the completion by the command's name, on demand (its
  # loader returns 124, "completion loaded, try again").
  bash -c 'source /usr/share/bash-completion/bash_completion && _completion_loader tarvelo; complete -p tarvelo' |
    grep -q -- "-F _tarvelo tarvelo" || fail "bash-completion does not load the completion of tarvelo"
  bash tests/packaging/completion_test.sh /usr/share/bash-completion/completions/tarvelo /usr/bin/tarvelo

  systemd-analyze verify /usr/lib/systemd/system/tarvelo.service /usr/lib/systemd/system/tarvelo.timer
  check_service_exposure "$(dpkg-deb -f "$deb" Architecture)"
  run_service_commands

  # What enabling the timer and running the service leave behind.
  $sudo systemctl enable tarvelo.timer 2>/dev/null
  [ -L /etc/systemd/system/timers.target.wants/tarvelo.timer ] || fail "enabling the timer made no link"
  local made_private_dir=false
  [ -d /var/lib/private ] || made_private_dir=true
  $sudo mkdir -p /var/lib/private/tarvelo /var/lib/systemd/timers
  $sudo ln -sfn private/tarvelo /var/lib/tarvelo
  $sudo touch /var/lib/private/tarvelo/report.json /var/lib/systemd/timers/stamp-tarvelo.timer
  # The health check's default report directory, a node's history, survives.
  local health_dir made_health_dir=false
  health_dir=$(sed -n 's/^REPORT_DIR=\([^ ]*\).*/\1/p' deploy/slurm/tarvelo-healthcheck)
  [ -n "$health_dir" ] || fail "no REPORT_DIR in deploy/slurm/tarvelo-healthcheck"
  [ -d "$health_dir" ] || made_health_dir=true
  $sudo mkdir -p "$health_dir"
  [ -e "$health_dir/tarvelo-package-ci.json" ] && fail "$health_dir/tarvelo-package-ci.json is in the way"
  $sudo touch "$health_dir/tarvelo-package-ci.json"

  dpkg_retrying --purge tarvelo >/dev/null
  dpkg-query -W -f='${Status}' tarvelo 2>/dev/null | grep -q "install ok installed" && fail "still installed after purge"
  local path
  while IFS= read -r path; do
    [ -d "$path" ] && continue  # directories such as /usr/bin stay
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after purge"
  done <<<"$files"
  for path in /etc/systemd/system/timers.target.wants/tarvelo.timer /var/lib/tarvelo /var/lib/private/tarvelo \
              /var/lib/systemd/timers/stamp-tarvelo.timer /usr/share/doc/tarvelo; do
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after purge"
  done
  [ -f "$health_dir/tarvelo-package-ci.json" ] || fail "the purge removed the health check's reports in $health_dir"
  $sudo rm -f "$health_dir/tarvelo-package-ci.json"
  if $made_health_dir; then $sudo rmdir "$health_dir"; fi
  if $made_private_dir; then $sudo rmdir /var/lib/private; fi
  echo "installed, tried and purged: $(basename "$deb")"
}

version=$(sed -n 's/^project(tarvelo VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
echo "=== .deb packages (amd64, i386)"
[ "$(dpkg-parsechangelog -l packaging/changelog -S Version)" = "$version" ] ||
  fail "packaging/changelog has no entry for version $version at its top"
build_deb ci-build/deb64
build_deb ci-build/deb32 -DCMAKE_CXX_FLAGS=-m32
debs=(ci-build/deb64/tarvelo_"$version"_amd64.deb ci-build/deb32/tarvelo_"$version"_i386.deb)
[ "$(dpkg-deb -f "${debs[1]}" Architecture)" = i386 ] || fail "the 32-bit package is not labelled i386"
dpkg-deb --fsys-tarfile "${debs[1]}" | tar -xO ./usr/bin/tarvelo | file - | grep -q "ELF 32-bit" ||
  fail "the i386 package holds no 32-bit program"
dpkg-deb -f "${debs[1]}" Depends | grep -Eq "lib32|i386" && fail "the i386 package depends on multilib packages"

echo "=== lintian"
lintian --fail-on error,warning --pedantic "${debs[@]}"

for deb in "${debs[@]}"; do check_installed_package "$deb" "$version"; done

# The static program through the tests that start it (end to end, on a
# pseudo-terminal, its generated code under gdb); the unit tests link the
# same code as every other build and are not built here (nor the gdb count
# of the sweep's fused steps, which runs inside them, nor the models' and
# kernels' tests under the emulator, nor the wide models' tests, which are
# unit tests too).
echo "=== static build"
cmake -S . -B ci-build/static64 -DCMAKE_BUILD_TYPE=Release -DTARVELO_STATIC=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build ci-build/static64 -j "$jobs" \
  --target tarvelo tarvelo_man tarvelo_changelog tarvelo_defective tarvelo_program_tests
file ci-build/static64/tarvelo | grep -q "static-pie linked" || fail "the static build is not static-pie"
ctest --test-dir ci-build/static64 --output-on-failure -j "$jobs" -E '_NOT_BUILT$|^kernel_sites\.fused-steps$|^family_models\.emulated$|^kernels_models\.emulated$|^wide_models\.'
(cd ci-build/static64 && rm -f ./*.tar.gz && cpack -G TGZ >/dev/null && ls "$PWD"/*.tar.gz)
