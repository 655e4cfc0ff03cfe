# Sourced by the server benchmarks: starts `$corvane serve 0` on temporary
# state (the history, the feed cache and the data folder) with the feeds
# pointed at a closed port, sets $state (its directory) and $url, and stops
# the server and removes the state on exit.
state=$(mktemp -d)
export CORVANE_HISTORY_DB="$state/history.db" CORVANE_SPEC_CACHE="$state/cache.json" XDG_DATA_HOME="$state"
export CORVANE_SPEC_FEED_URL="https://127.0.0.1:9/specs.json" CORVANE_UPDATE_FEED_URL="https://127.0.0.1:9/latest.json"
"$corvane" serve 0 > "$state/serve.out" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$state"' EXIT
for _ in $(seq 100); do grep -q running "$state/serve.out" 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/.*running at  //p' "$state/serve.out")
