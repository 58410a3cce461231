#!/usr/bin/env bash
# The check over a tree whose includes run up and aside, whose headless code reaches a
# window and whose library exports the whole tree: it fails and names exactly those
# lines, not the ones that run down or reach ui/ from where they may.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$("$here/check-layers.sh" "$here/upward")
rc=$?
expected="discovery/reaches_up.cpp:2: discovery includes command, which is not below it
app/reaches_aside.h:2: app includes ctl, which is not below it
command/opens_the_tree.cmake:3: exports the whole source tree; use sorbeck_folder_includes
operations/reaches_ui.cpp:2: includes a ui/ header outside ui/, app/ and a program's main"
if [[ $rc -ne 1 || "$(sort <<<"$out")" != "$(sort <<<"$expected")" ]]; then
  printf 'exit %d, output:\n%s\nexpected exit 1 and:\n%s\n' "$rc" "$out" "$expected"
  exit 1
fi
