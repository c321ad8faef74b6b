#!/usr/bin/env bash
# The gateway in one command: a mosquitto on a loopback port, two simulated
# lines (rexsim), `draxo serve` on both, and the topics as `mosquitto_sub -v`
# prints them. Halfway through, a write goes through MQTT and is answered.
# Everything it starts, it stops again.
#
#   scripts/gateway-demo.sh [SECONDS]     (default 10)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-10}"
bin="$root/build/native/bin"

if [ ! -x "$bin/draxo" ] || [ ! -x "$bin/rexsim" ] || ! "$bin/draxo" serve --help >/dev/null 2>&1; then
  "$root/scripts/install-deps.sh" gateway
  cd "$root"
  # A tree made by scripts/test.sh is used as it is; a new one leaves the
  # tests out, which need more packages.
  if [ -f build/native/CMakeCache.txt ]; then
    cmake --preset native >/dev/null
  else
    cmake --preset native -DBUILD_TESTING=OFF >/dev/null
  fi
  cmake --build --preset native --target draxo_tool rexsim
fi
for p in mosquitto mosquitto_sub mosquitto_pub; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] ||
    { echo "gateway-demo: $p is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)

dir=$(mktemp -d /tmp/draxo-gateway-demo.XXXXXX)
pids=()
cleanup() {
  # The gateway first: it says "offline" on its way out.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$link1" "$link2"
  rm -rf "$dir"
}
# The driver takes port names of at most 11 characters: short links.
n=$(printf '%03d' $(($$ % 1000)))
link1="/tmp/dxa$n"; link2="/tmp/dxb$n"
trap cleanup EXIT

# A loopback port nobody listens on.
port=
for _ in $(seq 100); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    port=$p
    break
  fi
done
[ -n "$port" ] || { echo "gateway-demo: no free port found" >&2; exit 1; }
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$dir/mosquitto.conf"
"$mosquitto" -c "$dir/mosquitto.conf" 2> "$dir/mosquitto.log" &
pids=($! "${pids[@]}")

for link in "$link1" "$link2"; do
  "$bin/rexsim" --stations 1,2 --link "$link" --exit-after $((seconds + 60)) > /dev/null &
  pids=($! "${pids[@]}")
done

cat > "$dir/plant.toml" <<TOML
prefix = "demo"
status_interval = 5
[broker]
port = $port
client_id = "draxo-demo"

[[line]]
name = "oven1"
port = "$link1"
stations = [1, 2]
  [[line.gate]]
  name = "zone1_pv"
  address = "01M1"
  interval = 1
  publish = "on-change"
  deadband = 0.5
  [[line.gate]]
  name = "zone1_sp"
  address = "01S1"
  interval = 2
  writable = true
  [[line.gate]]
  name = "zone2_pv"
  address = "02M1"
  interval = 2

[[line]]
name = "oven2"
port = "$link2"
stations = [1]
  [[line.gate]]
  name = "zone1_pv"
  address = "01M1"
  interval = 2
  [[line.gate]]
  name = "p1_step2_time"
  address = "01TM"
  select = { PN = 1, SN = 2 }
  interval = 5
  writable = true
TOML

for _ in $(seq 50); do
  [ -e "$link1" ] && [ -e "$link2" ] && break
  sleep 0.1
done
"$bin/draxo" serve --config "$dir/plant.toml" 2> "$dir/serve.log" &
pids=($! "${pids[@]}")

echo "# mosquitto on 127.0.0.1:$port, rexsim on $link1 and $link2, draxo serve on both"
echo "# mosquitto_sub -p $port -v -t 'demo/#'"
mosquitto_sub -p "$port" -v -t 'demo/#' &
sub=$!
sleep $((seconds / 2))
echo "# mosquitto_pub -p $port -t demo/oven1/zone1_sp/set -m 150"
mosquitto_pub -p "$port" -t demo/oven1/zone1_sp/set -m 150
sleep $((seconds - seconds / 2))
kill "$sub"
wait "$sub" 2>/dev/null || true
echo "# the gateway's log:"
sed 's/^/#   /' "$dir/serve.log"
