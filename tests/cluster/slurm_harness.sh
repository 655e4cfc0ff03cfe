# A private single-node Slurm for tests, sourced by them: its own munge key
# and socket, its own configuration, state, spool and logs, all in one
# directory, on ports that were free a moment before. Nothing of the
# machine's own Slurm or munge (if any) is read or touched, so it runs beside
# them.
#
#   slurm_start DIR   starts munged, slurmctld and slurmd under DIR (a new
#                     folder whose parents all users can search) and waits
#                     until the node takes work; exports SLURM_CONF for the
#                     client commands. Returns 1 with the reason and the
#                     daemons' logs on standard error when it cannot.
#   slurm_alive       whether every daemon it started still runs.
#   slurm_logs        the tails of the daemons' logs, on standard error.
#   slurm_stop        stops the daemons it started, by their PIDs; safe to
#                     call twice and from a trap.
#   slurm_wait_jobs JOB...
#                     waits until every job named has ended, however it
#                     ended, or a daemon ends (then returns 1; the wait's
#                     own sbatch failing returns its status).
#   slurm_test_begin NAME
#                     for a test script that has set $corvane and
#                     $source_dir: a work folder $work (kept with KEEP=1)
#                     removed with the daemons at exit, the checks of
#                     tests/checks.sh, `die`, and an environment, inherited
#                     by the jobs, in which no run touches the user's data.
#
# As root the daemons and the jobs run as root. As any other user they run
# as that user, which a single node allows as long as every job is that
# user's own.

slurm_pids=()

slurm_fail() {
  echo "Slurm cannot start: $1" >&2
  slurm_logs
  return 1
}

# The daemons' own words, for a failure's report.
slurm_logs() {
  local log
  for log in "$slurm_dir"/munged.log "$slurm_dir"/slurmctld.log "$slurm_dir"/slurmd.log \
    "$slurm_dir"/*.out; do
    [ -s "$log" ] || continue
    echo "---- $(basename "$log") (last 40 lines)" >&2
    tail -n 40 "$log" >&2
  done
}

# Two ports the kernel hands out as free; the daemons bind them a moment
# later, so a clash is possible but unlikely.
slurm_free_ports() {
  python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))'
}

slurm_alive() {
  local pid
  for pid in "${slurm_pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
}

slurm_start() {
  slurm_dir=$1
  local tool
  for tool in munged slurmctld slurmd sbatch squeue sinfo scontrol python3; do
    command -v "$tool" >/dev/null || { slurm_fail "$tool is not installed (scripts/setup installs it)"; return 1; }
  done
  local user node ports ctld_port slurmd_port hw cpus memory
  user=$(id -un)
  node=corvane-node
  read -r ctld_port slurmd_port < <(slurm_free_ports) || { slurm_fail "no free ports"; return 1; }
  # The node as slurmd finds the hardware, so the controller never drains it
  # for declaring more than there is.
  hw=$(slurmd -C 2>/dev/null | head -1)
  cpus=$(sed -n 's/.*CPUs=\([0-9]*\).*/\1/p' <<<"$hw")
  memory=$(sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' <<<"$hw")
  [ -n "$cpus" ] || cpus=$(nproc)
  [ -n "$memory" ] || memory=1
  mkdir -p "$slurm_dir"/state "$slurm_dir"/spool
  # munged serves its socket to every user, so it insists that everyone can
  # reach it: DIR and every folder above it must be searchable by all (not
  # listable: mode 711 does).
  chmod 711 "$slurm_dir"
  # A key that only the daemons' user can read, as munged requires.
  head -c 1024 /dev/urandom >"$slurm_dir"/munge.key
  chmod 400 "$slurm_dir"/munge.key
  : >"$slurm_dir"/plugstack.conf
  cat >"$slurm_dir"/slurm.conf <<CONF
ClusterName=corvane
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$slurm_dir/munge.sock
CredType=cred/munge
StateSaveLocation=$slurm_dir/state
SlurmdSpoolDir=$slurm_dir/spool
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd.pid
SlurmctldLogFile=$slurm_dir/slurmctld.log
SlurmdLogFile=$slurm_dir/slurmd.log
PlugStackConfig=$slurm_dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
ReturnToService=2
MailProg=/bin/true
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=debug Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$slurm_dir/slurm.conf

  munged -F --key-file="$slurm_dir"/munge.key --socket="$slurm_dir"/munge.sock \
    --pid-file="$slurm_dir"/munged.pid --log-file="$slurm_dir"/munged.log \
    --seed-file="$slurm_dir"/munged.seed >"$slurm_dir"/munged.out 2>&1 &
  slurm_pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$slurm_dir"/munge.sock ] && break
    slurm_alive || { slurm_fail "munged ended"; return 1; }
    sleep 0.1
  done
  [ -S "$slurm_dir"/munge.sock ] || { slurm_fail "munged made no socket in 10 s"; return 1; }

  slurmctld -D -c -f "$SLURM_CONF" >"$slurm_dir"/slurmctld.out 2>&1 &
  slurm_pids+=($!)
  slurmd -D -N "$node" -f "$SLURM_CONF" >"$slurm_dir"/slurmd.out 2>&1 &
  slurm_pids+=($!)

  # Idle is the state in which the node takes jobs; a loaded machine can
  # take a while to get there, so wait for it rather than for a time.
  local state=
  for ((i = 0; i < 600; i++)); do
    slurm_alive || { slurm_fail "a daemon ended (state '$state')"; return 1; }
    state=$(sinfo -h -N -n "$node" -o %T 2>/dev/null)
    [ "$state" = idle ] && return 0
    sleep 0.1
  done
  slurm_fail "the node is '$state', not idle, after 60 s"
}

slurm_stop() {
  local pid i
  # The controller and the node daemon first, munged (which they use) last.
  for ((i = ${#slurm_pids[@]} - 1; i >= 0; i--)); do
    pid=${slurm_pids[i]}
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  slurm_pids=()
}

# The wait is a job of its own that depends on them all and is submitted
# with --wait, so it ends when they have; beside it the daemons are waited
# for, so that one that dies ends the wait too. Nothing is polled.
slurm_wait_jobs() {
  local deps waiter which status
  deps=$(IFS=:; echo "$*")
  sbatch --wait --quiet --dependency="afterany:$deps" --cpus-per-task=1 --job-name=corvane-wait \
    --output=/dev/null --wrap=true &
  waiter=$!
  wait -n -p which "$waiter" "${slurm_pids[@]}"
  status=$?
  if [ "$which" != "$waiter" ]; then
    kill "$waiter" 2>/dev/null
    wait "$waiter" 2>/dev/null
    return 1
  fi
  return "$status"
}

slurm_test_begin() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 711 "$work"
  trap slurm_test_end EXIT
  trap 'exit 130' INT TERM
  . "$source_dir/tests/checks.sh"
  export HOME="$work/home" CORVANE_HISTORY_DB="$work/history.db" CORVANE_SPEC_CACHE="$work/specs_cache.json"
  export CORVANE_SPEC_FEED_URL=https://127.0.0.1:9/specs.json CORVANE_UPDATE_FEED_URL=https://127.0.0.1:9/latest.json
  export CORVANE="$corvane"
  mkdir -p "$HOME"
}

slurm_test_end() {
  slurm_stop
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}

die() {
  echo "FAILED: $*"
  exit 1
}
