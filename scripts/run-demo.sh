#!/usr/bin/env bash
# Builds the collector and runs it on the bundled demo: three simulated buffers make data files
# (one plain, one enciphered, one compressed) and the collector fetches and delivers them; a fourth
# sends its files (enciphered and compressed) to the collector's own SMTP listener by e-mail; a fifth
# answers the collector's enciphered link, which the collector relays to a local port.
#   QX_DEMO_DIR         where the demo runs (default: build-demo/demo)
#   QX_DEMO_SMTP_PORT   the collector's e-mail port (default 2525: port 25 needs root)
#   QX_DEMO_PROXY_PORT  the proxy site's local port (default 4001)
# Ctrl+C stops the collector and the buffers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BENCH=OFF >/dev/null
cmake --build build-demo --target qxcollector qxbuffer

demo=${QX_DEMO_DIR:-$root/build-demo/demo}
rm -rf "$demo"
mkdir -p "$demo/output" "$demo/buffers"
cp build-demo/bin/qxcollector "$demo/"
key=00112233445566778899AABBCCDDEEFF

# Each buffer's process id goes into a file: start_buffer runs in a subshell of its own, so a list
# kept here would never see them.
cleanup() {
    for pidfile in "$demo"/buffers/*.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# A buffer serving its folder on a free loopback port; its port is the last field of its first
# output line, and the rest of its output goes to its log.
start_peer() {
    local name=$1
    shift
    local fifo="$demo/buffers/$name.port"
    mkfifo "$fifo"
    build-demo/bin/qxbuffer --dir "$demo/buffers/$name" "$@" >"$fifo" &
    echo $! >"$demo/buffers/$name.pid"
    local line
    read -r line <"$fifo"
    # Keeps the pipe drained once the port is known.
    cat "$fifo" >"$demo/buffers/$name.log" &
    echo "${line##*:}"
}

# An FTP buffer making a data file every 5 seconds.
start_buffer() {
    local name=$1
    shift
    start_peer "$name" --listen 127.0.0.1:0 --user demo --password demo --site "$name" --generate 5 \
        --records 20 "$@"
}

smtp_port=${QX_DEMO_SMTP_PORT:-2525}
proxy_port=${QX_DEMO_PROXY_PORT:-4001}

north=$(start_buffer North)
south=$(start_buffer South --key "$key")
east=$(start_buffer East --compress)
# Centre keeps its records in plain files, made every 5 seconds, and sends them all over each link,
# enciphered under the site's key.
build-demo/bin/qxbuffer --dir "$demo/buffers/Centre" --site Centre --generate 5 --records 20 &
echo $! >"$demo/buffers/Centre-maker.pid"
centre=$(start_peer Centre --proxy 127.0.0.1:0 --key "$key" --proxy-send files)

sed -e "s|@DEMO@|$demo|g" -e "s|@PORT_NORTH@|$north|" -e "s|@PORT_SOUTH@|$south|" -e "s|@PORT_EAST@|$east|" \
    -e "s|@PORT_CENTRE@|$centre|" -e "s|@PROXY_PORT@|$proxy_port|" \
    -e "s|@KEY_SOUTH@|$key|" demo/sites.csv.template | sed 's/$/\r/' >"$demo/sites.csv"
sed -e "s|@DEMO@|$demo|g" -e "s|@SMTP_PORT@|$smtp_port|" demo/qxcollector.ini.template >"$demo/qxcollector.ini"

# West sends each new file as an e-mail; what it could not send (the collector not up yet) it keeps
# and sends on its next pass.
build-demo/bin/qxbuffer --dir "$demo/buffers/West" --site West --generate 5 --records 20 --key "$key" --compress \
    --smtp "127.0.0.1:$smtp_port" --smtp-user demo --smtp-password demo --send-every 5 \
    >"$demo/buffers/West.log" 2>&1 &
echo $! >"$demo/buffers/West.pid"

cat <<INFO
Demo in $demo
  buffers:  North (plain) on port $north, South (enciphered) on $south, East (compressed) on $east,
            each making a data file every 5 seconds; West (enciphered, compressed) e-mails one
            every 5 seconds to the collector on port $smtp_port; Centre (enciphered link) on
            $centre, relayed by the collector to local port $proxy_port:
                nc 127.0.0.1 $proxy_port
            prints every record Centre has made so far
  output:   $demo/output/   (one file per site, growing)
  log:      $demo/archive/$(date +%Y-%m-%d).log   (F lines: collected by FTP, E lines: by e-mail,
            Q lines: delivered, P lines: the proxy link); the e-mails themselves are kept in $demo/archive/
Press Ctrl+C to stop.
INFO
"$demo/qxcollector"
