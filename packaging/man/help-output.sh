#!/bin/sh
# What help2man reads as the tool's --help and --version output:
#   help-output.sh [EMULATOR...] TARVELO --help
# help2man builds the SYNOPSIS only from a first line that starts "Usage:",
# which the tool writes in lower case; under an emulator such as Wine the
# lines end in "\r\n", which would show in the page.
"$@" | tr -d '\r' | sed '1s/^usage:/Usage:/'
