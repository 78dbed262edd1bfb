# Sourced by the run command and its checks: what tells a process from a later one of the same id.

# A process's start time since the machine's start, in clock ticks; nothing when there is no
# such process or it has ended (an ended process not yet collected holds nothing).
process_start() {   # <pid>
    local stat
    stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
    # The fields after the program's name, which may hold anything: state, ..., start time.
    read -r -a stat <<<"${stat##*) }"
    [ "${stat[0]:-Z}" != Z ] || return 0
    printf '%s\n' "${stat[19]:-}"
}
