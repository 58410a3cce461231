#!/usr/bin/env bash
# The factory view on a million records: fills a PostgreSQL server of its own
# (tools/pg-test-server) and an SQLite file through the ledger's own code
# (sorbeck-fill-ledger: 8 stations, 30 days), then prints each view's time to answer,
# cold (a new reader, the server just restarted) and warm, and what sightings and
# heartbeats add to a station's writes. Nothing leaves this machine.
#
#   tools/bench-factory-view.sh [RECORDS] [BUILD]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
records=${1:-1000000}
build=${2:-$root/build}
work=$(mktemp -d /tmp/sorbeck-factory-bench.XXXXXX)
chmod 755 "$work"  # the server runs as another user (tools/pg-test-server)
pg=$work/pg
trap '"$root/tools/pg-test-server" remove "$pg" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fill=$build/tests/web/sorbeck-fill-ledger
bench=$build/tests/web/bench_factory_view

"$root/tools/pg-test-server" fresh "$pg" >/dev/null
uri="postgresql:///postgres?host=$pg&user=sorbeck"
echo "== PostgreSQL 15: $records records"
"$fill" --ledger "$uri" --spool-dir "$work" --records "$records" --days 30 --stations 8
# What autovacuum would have done by the time a supervisor looks.
psql -qX "$uri" -c "VACUUM ANALYZE" >/dev/null
"$root/tools/pg-test-server" stop "$pg" >/dev/null
"$root/tools/pg-test-server" start "$pg" >/dev/null
psql -qX -At "$uri" -c "SELECT relname, n_live_tup FROM pg_stat_user_tables WHERE relname LIKE 'ledger_%' ORDER BY 1" |
  tr '|' ' ' | sed 's/^/  /'
"$bench" --ledger "$uri" --station-cost "$work"

echo
echo "== SQLite: $records records"
"$fill" --ledger "$work/ledger.sqlite" --records "$records" --days 30 --stations 8
"$bench" --ledger "$work/ledger.sqlite" --station-cost "$work"
