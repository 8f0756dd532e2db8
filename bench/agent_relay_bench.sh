#!/bin/sh
# Round trip of "acp_queue_request" through the test relay and pendrel-agent against a
# direct GetQueue call on the desktop's bridge, on the real programs (pendrel --headless,
# pendrel-agent, tests/peers/relay), three runs. Usage: agent_relay_bench.sh BUILD_DIR
set -eu
build=${1:?build directory}
src=$(cd "$(dirname "$0")/.." && pwd)
peers="$src/tests/peers"
root=$(mktemp -d)
trap 'kill $agent $desktop $relay 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$root"' EXIT
data="$root/appdata/Pendrel"
mkdir -p "$data" "$root/tmp" "$root/work"
free_port() { node -e 's=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
node "$peers/relay/test_relay.mjs" --agent-id a1 --key k1 > "$root/relay.out" &
relay=$!
until grep -q ready "$root/relay.out" 2>/dev/null; do sleep 0.2; done
relay_port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$root/relay.out")
control_port=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' "$root/relay.out")
bridge_port=$(free_port)
health_port=$(free_port)
token=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$token" > "$data/agent_token.txt"
topic=7b0c4a52-1d2e-4f60-9a8b-0c1d2e3f4a5b
cat > "$data/settings.json" <<JSON
{"bridgePort": $bridge_port, "agentId": "a1", "agentKey": "k1",
 "agentAuthUrl": "http://127.0.0.1:$relay_port", "agentHealthPort": $health_port,
 "tools": [{"id": "bash", "name": "Bash", "command": "/bin/bash", "enabled": true}]}
JSON
cat > "$data/topics.json" <<JSON
[{"id": "$topic", "name": "bench", "description": "", "workDir": "$root/work", "toolId": "bash",
  "mode": "simple", "sessionType": "acp", "createdAt": "2026-01-02T15:04:05Z", "updatedAt": "2026-01-02T15:04:05Z"}]
JSON
export APPDATA="$root/appdata" TMPDIR="$root/tmp" HOME="$root"
unset USERPROFILE XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY
"$build/pendrel/pendrel" --headless > "$root/desktop.out" 2>&1 &
desktop=$!
until grep -q AgentBridge "$root/desktop.out" 2>/dev/null; do sleep 0.2; done
"$build/pendrel-agent/pendrel-agent" 2> "$root/agent.err" &
agent=$!
until grep -q "pendrel-source\] connected" "$root/agent.err" 2>/dev/null; do sleep 0.2; done
for run in 1 2 3; do
  echo "run $run"
  BRIDGE_PORT=$bridge_port BRIDGE_TOKEN=$token node "$peers/relay/remote_client.mjs" bench \
    "$relay_port" "$control_port" "$health_port" "$topic" "$topic" | grep -v ': ok'
done
