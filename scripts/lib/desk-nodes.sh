# The two-node desk set-up that scripts/desk-demo and bench/desk_latency
# share, sourced from the checkout's root once `skip`, `test_mode`, $bin,
# $velmora, $zuzu_prog and $control_prog are set ($prefix names the work
# folder):
#
#   vm-dev: bridge 10.77.0.1/24, devnet-control (a reusable auth key in
#           $authkey, its URL in $https), devnet-zuzu
#   vm-a:   10.77.0.2 and vm-b: 10.77.0.3, each with its own X server
#           (start_x), HOME and state directory, and `velmora --no-ui`
#           (start_node), asked line by line (ask)
#
# The cleanup on exit closes the nodes' input (their engines stop), ends
# what was started and removes the namespaces.
. scripts/lib/xvfb.sh
sfx=${VELMORA_DEMO_SUFFIX:-}
dev=vm-dev$sfx a=vm-a$sfx b=vm-b$sfx
work=$(mktemp -d "/tmp/velmora-$prefix.XXXXXX")
shots=${VELMORA_DEMO_SHOTS:-$work}
pids=()
say() { echo "== $*"; }

cleanup() {
  set +e
  # The end of its input stops a node's engine and ends it.
  for n in a b; do
    local fd_var="fd_$n"
    [[ -n ${!fd_var:-} ]] && eval "exec ${!fd_var}>&-"
  done
  sleep 2
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for n in "$a" "$b" "$dev"; do ip netns del "$n" 2>/dev/null; done
  [[ $test_mode == 1 && ${keep:-0} == 0 ]] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { keep=1; echo "$(basename "$0"): $* (files in $work)" >&2; exit 1; }
poll_for() {  # seconds, description, command...: false once the time is up
  local secs=$1 what=$2; shift 2
  local start=$SECONDS
  for _ in $(seq $(( secs * 5 ))); do
    if "$@" >/dev/null 2>&1; then echo "   ($what after $(( SECONDS - start )) s of at most $secs)"; return 0; fi
    sleep 0.2
  done
  echo "   timed out waiting for $what" >&2
  return 1
}
wait_for() { poll_for "$@" || fail "timed out waiting for $2"; }
field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$@"; }

for n in "$a" "$b" "$dev"; do ip netns del "$n" 2>/dev/null || true; done
ip netns add "$dev"
ip -n "$dev" link set lo up
ip -n "$dev" link add br0 type bridge
ip -n "$dev" addr add 10.77.0.1/24 dev br0
ip -n "$dev" link set br0 up
join() {  # namespace, address
  ip netns add "$1"
  ip link add "v$1" netns "$1" type veth peer name "p$1" netns "$dev"
  ip -n "$dev" link set "p$1" master br0 up
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$2/24" dev "v$1"
  ip -n "$1" link set "v$1" up
  ip -n "$1" route add default via 10.77.0.1
}
join "$a" 10.77.0.2
join "$b" 10.77.0.3

say "devnet-zuzu and devnet-control in $dev"
mkdir -p "$work"/{zuzu,control,a/home,b/home}
ip netns exec "$dev" "$zuzu_prog" --state-dir "$work/zuzu" --hostname zuzu.devnet --addr 10.77.0.1 --tls-port 0 \
  --http-port 0 --stun-port 0 --region-id 900 2>>"$work/zuzu/log" &
pids+=($!)
wait_for 30 "devnet-zuzu" test -s "$work/zuzu/region.json"
ip netns exec "$dev" "$control_prog" --state-dir "$work/control" --hostname 10.77.0.1 --addr 10.77.0.1 \
  --http-port 0 --tls-port 0 --admin-port 0 --zuzu-region "$work/zuzu/region.json" 2>>"$work/control/log" &
pids+=($!)
wait_for 30 "devnet-control" test -s "$work/control/listen.json"
https="https://$(field "$work/control/listen.json" https)"
admin="http://$(field "$work/control/listen.json" admin)"
cat "$work/control/ca.pem" "$work/zuzu/ca.pem" >"$work/roots.pem"
printf 'Authorization: Bearer %s\n' "$(tr -d '\n' <"$work/control/admin.token")" >"$work/control/auth.hdr"
chmod 600 "$work/control/auth.hdr"
authkey=$(ip netns exec "$dev" curl -sS --fail -X POST -H "@$work/control/auth.hdr" \
  --data-binary '{"user":"alice@devnet","preauthorized":true,"reusable":true}' "$admin/admin/authkeys" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])')

start_x() {  # node, namespace, size; sets display_<node>
  xvfb_start "$work/$1/display" "$work/$1/xvfb.log" ip netns exec "$2" -- -noreset -nolisten tcp -screen 0 "$3" ||
    fail "Xvfb of $1 did not come up"
  pids+=("$xvfb_pid")
  printf -v "display_$1" '%s' "$xvfb_display"
}
in_node() {  # node, namespace, command... (its X server, HOME and XDG folders)
  local n=$1 ns=$2; shift 2
  local d="display_$n"
  ip netns exec "$ns" env DISPLAY="${!d}" HOME="$work/$n/home" XDG_DATA_HOME="$work/$n/home/.local/share" \
    XDG_CACHE_HOME="$work/$n/home/.cache" XDG_CONFIG_HOME="$work/$n/home/.config" \
    XDG_RUNTIME_DIR="$work/$n/home/run" SSL_CERT_FILE="$work/roots.pem" "$@"
}
mkdir -p "$work"/{a,b}/home/run
chmod 700 "$work"/{a,b}/home/run

start_node() {  # node, namespace
  mkfifo "$work/$1/in"
  in_node "$1" "$2" "$velmora" --no-ui --state-dir "$work/$1/state" <"$work/$1/in" >"$work/$1/out" \
    2>>"$work/$1/log" &
  pids+=($!)
  exec {fd}>"$work/$1/in"
  eval "fd_$1=$fd"
}

# Sends one command to a node and prints its answer, the next line on its
# output that is not a frame report.
ask() {  # node, command
  local n=$1 fd_var="fd_$1"
  local before
  before=$(grep -vc '^frame ' "$work/$n/out" || true)
  echo "$2" >&"${!fd_var}"
  for _ in $(seq 600); do
    local now
    now=$(grep -vc '^frame ' "$work/$n/out" || true)
    if (( now > before )); then grep -v '^frame ' "$work/$n/out" | sed -n "$(( before + 1 ))p"; return 0; fi
    sleep 0.1
  done
  fail "node $n did not answer: $2"
}
json_get() {  # json text, python expression over d
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"
}

running() { [[ $(json_get "$(ask "$1" 'call 0 status')" 'd.get("state")') == Running ]]; }

# nodeb on the devnet with its desk host switched on.
bring_up_host() {
  ask b "up $https $authkey nodeb" >/dev/null
  wait_for 90 "nodeb Running" running b
  echo "   $(ask b 'call 0 enableDeskStream {"enable":true}')"
  host_running() { [[ $(json_get "$(ask b 'call 0 deskStreamStatus')" 'd.get("running")') == True ]]; }
  wait_for 30 "nodeb's desk host" host_running
}

# Both nodes on the devnet, and nodeb's desk host switched on.
bring_up() {
  ask a "up $https $authkey nodea" >/dev/null
  bring_up_host
  wait_for 90 "nodea Running" running a
}
