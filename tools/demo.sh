#!/bin/sh
# A tour of vexo against the simulated board: the status report, switching
# an output, EEPROM write and read-back, a charging session from the
# supervisor's start through an on/off period and a power failure recorded
# with vexo-mon and plotted, and the supervisor's metrics from vexo-exporter.
# Builds what it needs first (as root on a fresh machine it installs cmake
# and g++). Nothing here touches real hardware: the charging session runs in
# private network and mount namespaces, with a recording fake bound over the
# real shutdown and the supervisor's system log caught in a file. When a
# step fails, the demo says which, with the supervisor's last log lines and
# the simulator's messages, and it always ends what it started.
set -eu
cd "$(dirname "$0")/.."
. ./tools/deps.sh
need_packages cmake:cmake g++:g++ make:make curl:curl python3:python3 \
    /usr/include/prometheus/text_serializer.h:prometheus-cpp-dev \
    /usr/include/microhttpd.h:libmicrohttpd-dev /usr/include/gnutls/gnutls.h:libgnutls28-dev /usr/include/yaml.h:libyaml-dev /usr/include/crypt.h:libcrypt-dev /usr/include/zlib.h:zlib1g-dev
need_packages gnuplot:gnuplot-nox || echo "(no gnuplot: the plot at the end is skipped)"

step() { printf '\n== %s\n' "$*"; }
show() { printf '$ %s\n' "$*"; }

step "Building (build-demo/)"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
PATH="$PWD/build-demo:$PWD/build-demo/sim:$PWD/build-demo/clients:$PATH"
export PATH

work=$(mktemp -d /tmp/vexo-demo.XXXXXX)
simpid=""
doing="starting"
# Says what failed and why, as far as the supervisor and the board tell.
report() {
    echo
    echo "demo: failed while $doing (status $1)" >&2
    if [ -s "$work/failure.txt" ]; then cat "$work/failure.txt" >&2; fi
    if [ -s "$work/syslog.txt" ]; then
        echo "-- the supervisor's last log lines:" >&2
        tail -n 12 "$work/syslog.txt" >&2
    fi
    if [ -s "$work/supervisor.log" ]; then
        echo "-- the supervisor's output:" >&2
        tail -n 5 "$work/supervisor.log" >&2
    fi
    echo "-- the simulator's messages:" >&2
    cat "$work/sim.log" >&2
}
finish() {
    rc=$?
    if [ -n "$simpid" ]; then kill "$simpid" 2>/dev/null || true; wait "$simpid" 2>/dev/null || true; fi
    [ "$rc" = 0 ] || report "$rc"
    rm -rf "$work"
    exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Starting the simulated board"
show "vexo-sim --interval 200 --link $work/ttyVEXO --control $work/ctl &"
# A status every 200 ms: slow enough that the search for the current shows
# in the telemetry, which averages over each second.
vexo-sim --interval 200 --link "$work/ttyVEXO" --control "$work/ctl" --record "$work/requests.txt" \
    --pace-log "$work/pace.txt" </dev/null 2>"$work/sim.log" &
simpid=$!
i=0
until [ -L "$work/ttyVEXO" ]; do
    i=$((i + 1)); [ $i -lt 250 ] || exit 1
    sleep 0.02
done
head -1 "$work/sim.log"
VEXO_DEVICE="$work/ttyVEXO"
export VEXO_DEVICE
show "export VEXO_DEVICE=$VEXO_DEVICE"

step "1. The board's status"
doing="reading the board's status"
show "vexo"
vexo

step "2. Switch PWM1 on with a low time of 300, then read it back"
doing="switching PWM1"
show "vexo --pwm1 1 --pwmlo 300"
vexo --pwm1 1 --pwmlo 300
show "vexo | grep -E 'PWM LO|PWM 1'"
vexo | grep -E 'PWM LO|PWM 1'

step "3. Write 0xA5 to EEPROM byte 0x10, then read it back"
doing="writing and reading the EEPROM"
show "vexo --eeval 165 --eew 16"
vexo --eeval 165 --eew 16 | head -2
show "vexo --eer 16 | head -1"
vexo --eer 16 | head -1

step "4. A charging session from the supervisor's start: 200 mA, 12 s on, 6 s off, a power failure"
mkdir "$work/fakebin"
printf '#!/bin/sh\necho "shutdown $*" >> "%s/shutdown.log"\n' "$work" > "$work/fakebin/shutdown"
chmod +x "$work/fakebin/shutdown"
# The session, in namespaces of its own: port 4000 of its own, the fake
# bound over every real shutdown, /dev/log a socket of the demo's, and the
# supervisor's control socket in the work directory.
cat > "$work/session.sh" <<EOS
set -eu
W="$work"
pids=""
step() { echo "\$1" > "\$W/doing"; }
fail() { echo "\$*" > "\$W/failure.txt"; exit 1; }
trap 'for p in \$pids; do kill \$p 2>/dev/null || true; wait \$p 2>/dev/null || true; done' EXIT
step "setting up the session's namespaces"
ip link set lo up 2>/dev/null || true
mount --make-rprivate /
for real in /sbin/shutdown /usr/sbin/shutdown /bin/shutdown /usr/bin/shutdown; do
    target=\$(readlink -f "\$real" 2>/dev/null) || continue
    [ -e "\$target" ] && mount --bind "\$W/fakebin/shutdown" "\$target"
done
mkdir "\$W/realdev"
mount --rbind /dev "\$W/realdev"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do
    touch "/dev/\$node" && mount --bind "\$W/realdev/\$node" "/dev/\$node"
done
mkdir /dev/pts /dev/shm && mount --bind "\$W/realdev/pts" /dev/pts && ln -s pts/ptmx /dev/ptmx
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open(sys.argv[1], "a") as out:
    while True:
        line = s.recv(4096).decode("utf-8", "replace").rstrip("\\n")
        out.write(line.split("]: ", 1)[-1] + "\\n")
        out.flush()
' "\$W/syslog.txt" &
pids="\$pids \$!"
i=0
until [ -S /dev/log ]; do
    i=\$((i + 1)); [ \$i -lt 250 ] || fail "no socket for the system log"
    sleep 0.02
done
VEXO_CONTROL_DIR="\$W"
STATE_DIRECTORY="\$W"
export VEXO_CONTROL_DIR STATE_DIRECTORY

step "starting the supervisor"
before=\$(wc -l < "\$W/requests.txt")
echo '\$ vexo --on 12 --off 6 --shutdown 120 --charge 200 &'
PATH="\$W/fakebin:\$PATH" vexo --on 12 --off 6 --shutdown 120 --charge 200 > "\$W/supervisor.log" &
sup=\$!
pids="\$pids \$sup"
# Running once its own first request (the second one: the first is the
# start's one-shot exchange) has reached the board.
i=0
until [ \$(wc -l < "\$W/requests.txt") -ge \$((before + 2)) ]; do
    i=\$((i + 1)); [ \$i -lt 250 ] || fail "the supervisor sent the board nothing for 5 s"
    kill -0 \$sup 2>/dev/null || fail "the supervisor ended as it started"
    sleep 0.02
done
alive() { kill -0 \$sup 2>/dev/null || fail "the supervisor has ended by itself"; }

step "recording the session with vexo-mon"
echo '\$ vexo-mon --csv --seconds 44 127.0.0.1 > session.csv &'
vexo-mon --csv --seconds 44 127.0.0.1 > "\$W/session.csv" 2> "\$W/mon.log" &
mon=\$!
pids="\$pids \$mon"
sleep 24
alive
echo '\$ echo battery > ctl      # line power fails at 24 s'
echo battery > "\$W/ctl"
sleep 8
alive
echo '\$ echo line > ctl         # and returns at 32 s, before the 120 s shutdown delay'
echo line > "\$W/ctl"
wait \$mon || fail "vexo-mon failed: \$(cat "\$W/mon.log")"
alive
echo '\$ head -4 session.csv'
head -4 "\$W/session.csv"

echo
echo "== 5. The same supervisor as Prometheus sees it, through vexo-exporter"
step "reading the supervisor's metrics through vexo-exporter"
echo '\$ vexo-exporter --listen 127.0.0.1:4001 127.0.0.1=demo-board &'
vexo-exporter --listen 127.0.0.1:4001 127.0.0.1=demo-board 2> "\$W/exporter.log" &
exporter=\$!
pids="\$pids \$exporter"
sleep 4
echo '\$ curl -s http://127.0.0.1:4001/metrics | grep -E "^vexo_(up|battery|charge_locked|on_battery|telemetry_datagrams)"'
curl -s http://127.0.0.1:4001/metrics > "\$W/metrics.txt" || fail "no answer from vexo-exporter: \$(cat "\$W/exporter.log")"
grep -E "^vexo_(up|battery|charge_locked|on_battery|telemetry_datagrams)" "\$W/metrics.txt"
grep -q '^vexo_up{board="demo-board"} 1' "\$W/metrics.txt" || fail "vexo-exporter does not see the supervisor"
alive
echo "\\\$ kill \$sup"
[ ! -s "\$W/shutdown.log" ] || fail "the supervisor ran: \$(cat "\$W/shutdown.log")"
EOS
doing="running the charging session"
if [ "$(id -u)" = 0 ] && unshare -n -m true 2>/dev/null; then
    unshare -n -m sh "$work/session.sh" || { doing=$(cat "$work/doing"); exit 1; }
elif unshare -r -n -m true 2>/dev/null; then
    unshare -r -n -m sh "$work/session.sh" || { doing=$(cat "$work/doing"); exit 1; }
else
    echo "(no private namespaces here, as root or in a user namespace: the session is skipped)"
fi

if command -v gnuplot >/dev/null 2>&1 && [ -s "$work/session.csv" ]; then
    step "6. Plotting the session"
    doing="plotting the session"
    show "vexo-plot session.csv build-demo/vexo-session.png 200"
    clients/vexo-plot "$work/session.csv" build-demo/vexo-session.png 200 2>/dev/null
    echo "wrote build-demo/vexo-session.png ($(wc -c < build-demo/vexo-session.png) bytes)"
fi

step "Done: the supervisor and the simulated board are stopped"
