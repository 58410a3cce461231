#!/usr/bin/env bash
# Every include between the program's folders runs down the layers:
#   app, ctl -> station -> operations -> devicelist, upgrade, settings, liveview -> command -> discovery -> core -> platform
#   operations -> ledger -> core -> platform (the ledger knows nothing of devices' protocols)
#   the operations' catalogue (operations/catalogue.h) stands alone, below the ledger,
#   which keeps its records in the catalogue's words
#   liveview, station, ctl -> qr -> platform (the UID's QR symbol and its files)
# Widget code sits in a ui/ folder of its feature; only other ui/ code, app/ and a
# program's main (main.cpp, *_main.cpp) include a ui/ header, so whatever lies outside
# ui/ is headless and sorbeckctl may use it.
# A folder may include its own headers and those of folders below it; app and ctl sit
# beside each other and include neither. sim/ and tests/ are outside: nothing in the
# layers includes them, and they are not checked. The build enforces the same through
# each library's include root; this names the offending line, and any library that
# exports the whole tree.
#   check-layers.sh <source-dir>
set -euo pipefail
src=${1:?usage: check-layers.sh <source-dir>}

folders="platform resources core qr discovery command devicelist upgrade settings liveview ledger operations station app ctl"
dirs=()
for folder in $folders; do
  [[ -d $src/$folder ]] && dirs+=("$src/$folder")
done
(( ${#dirs[@]} )) || exit 0
status=0

{ grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][a-z_]+/' "${dirs[@]}" \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' || true; } |
  awk -v src="$src/" '
    BEGIN {
      split("platform:0 resources:0 core:1 qr:1 discovery:2 command:3 devicelist:4 upgrade:4 settings:4 liveview:4 ledger:4 operations:5 station:6 app:7 ctl:7 sim:9 tests:9", pairs, " ")
      for (i in pairs) { split(pairs[i], kv, ":"); rank[kv[1]] = kv[2] }
      bad = 0
    }
    {
      path = substr($0, length(src) + 1)
      split(path, parts, ":")
      file = parts[1]; line = parts[2]
      folder = file; sub(/\/.*/, "", folder)
      text = substr(path, length(file) + length(line) + 3)
      if (!match(text, /[<"][a-z_]+\//)) next
      target = substr(text, RSTART + 1, RLENGTH - 2)
      if (!(target in rank) || target == folder) next
      trank = rank[target]
      if (text ~ /operations\/catalogue\.h/) trank = 1
      if (trank > rank[folder] || (trank == 7 && rank[folder] == 7)) {
        printf "%s:%s: %s includes %s, which is not below it\n", file, line, folder, target
        bad = 1
      }
    }
    END { exit bad }' || status=1

# Headless code never includes widget code.
while IFS=: read -r file line _; do
  rel=${file#"$src"/}
  base=${rel##*/}
  [[ $rel == */ui/* || $rel == app/* || $base == main.cpp || $base == *_main.cpp ]] && continue
  echo "$rel:$line: includes a ui/ header outside ui/, app/ and a program's main"
  status=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][a-z_]+/ui/' "${dirs[@]}" \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' || true)

# A library that exports the whole source tree would open every folder to whoever links it.
while IFS=: read -r file line _; do
  echo "${file#"$src"/}:$line: exports the whole source tree; use sorbeck_folder_includes"
  status=1
done < <(grep -rnE 'include_directories\(.*\$\{(PROJECT|CMAKE)_SOURCE_DIR\}[[:space:])]' "${dirs[@]}" \
           --include='CMakeLists.txt' --include='*.cmake' || true)
exit $status
