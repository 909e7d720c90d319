# Sourced by the test tiers, so that each ends what it started and checks that it did.
#
# A tier marks everything it starts: `tier_begin NAME` exports TALVEN_TIER_MARK, a text of its
# own, and every process started afterwards inherits it in its environment, which it keeps
# whatever it does with its session or its parent (daemons that fork away, services the session
# bus starts). At the end `tier_end` finds the processes that carry the mark, ends them and fails
# when one is still there; `tier_unmount` does the same for mounts under a folder (the document
# portal's FUSE mount, which `rm -rf` cannot remove). Other people's processes, other runs of the
# same tier among them, carry no mark of this run and are never touched.

tier_begin() {
  TALVEN_TIER_MARK="$1-$$-$(date +%s%N)-$RANDOM"
  export TALVEN_TIER_MARK
}

# The processes that carry MARK, one pid a line, leaving out the caller and its ancestors (a
# tier's own scripts may carry the mark of the tier that started them).
tier_pids() {
  local mark=$1
  (
    # The commands of the search carry no mark themselves.
    unset TALVEN_TIER_MARK
    local -A skip=()
    local pid=$BASHPID stat rest
    while [[ $pid -gt 1 ]]; do
      skip[$pid]=1
      read -r stat </proc/"$pid"/stat 2>/dev/null || break
      rest=${stat##*) }
      read -r _ pid _ <<<"$rest"
    done
    local file files
    # One grep over every process (those of other users it cannot read are not ours). Not into a
    # pipeline: its reading side would be a fork of this shell, mark and all, and find itself.
    files=$(grep -lazxF "TALVEN_TIER_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null)
    while read -r file; do
      [[ -n $file ]] || continue
      pid=${file#/proc/}
      pid=${pid%/environ}
      [[ -n ${skip[$pid]:-} ]] || echo "$pid"
    done <<<"$files"
  )
}

_tier_describe() {
  ps -o pid=,user=,args= -p "$(IFS=,; echo "$*")" 2>/dev/null | sed 's/^/    /'
}

# Ends every process that carries MARK (TERM, then KILL after a few seconds) and says which it
# ended under LABEL. Fails, naming them, when any is still running after that.
tier_end() {
  local mark=$1 label=$2 pids left
  mapfile -t pids < <(tier_pids "$mark")
  # What is ending by itself (a portal whose bus has just gone) is not left over: a moment for it.
  local grace=$((SECONDS + 2))
  while ((${#pids[@]} > 0 && SECONDS < grace)); do
    sleep 0.1
    mapfile -t pids < <(tier_pids "$mark")
  done
  ((${#pids[@]} == 0)) && return 0
  local described
  described=$(_tier_describe "${pids[@]}")
  # Gone between the search and the look: nothing is left.
  [[ -n $described ]] || return 0
  echo "$label: ending what is still running:"
  echo "$described"
  kill -TERM "${pids[@]}" 2>/dev/null
  local signal deadline
  for signal in KILL none; do
    deadline=$((SECONDS + 5))
    while :; do
      mapfile -t left < <(tier_pids "$mark")
      ((${#left[@]} == 0)) && return 0
      [[ -n $(_tier_describe "${left[@]}") ]] || return 0
      ((SECONDS < deadline)) || break
      sleep 0.1
    done
    [[ $signal == none ]] || kill -"$signal" "${left[@]}" 2>/dev/null
  done
  echo "$label: FAIL: still running after SIGKILL:" >&2
  _tier_describe "${left[@]}" >&2
  return 1
}

# The mount points at or under FOLDER, deepest first.
tier_mounts() {
  local folder
  folder=$(realpath -m "$1")
  local _id _parent _dev _root point _rest
  while read -r _id _parent _dev _root point _rest; do
    point=$(printf '%b' "${point//\\/\\0}")  # mountinfo writes spaces and the like in octal
    [[ $point == "$folder" || $point == "$folder"/* ]] && echo "$point"
  done </proc/self/mountinfo | sort -r
}

# Unmounts everything at or under FOLDER (FUSE mounts as their user can, others as root can),
# lazily when a mount is busy. Fails, naming them, when a mount is still there.
tier_unmount() {
  local folder=$1 label=$2 point points
  mapfile -t points < <(tier_mounts "$folder")
  ((${#points[@]} == 0)) && return 0
  for point in "${points[@]}"; do
    echo "$label: unmounting $point"
    fusermount3 -u "$point" 2>/dev/null || fusermount -u "$point" 2>/dev/null ||
      umount "$point" 2>/dev/null || fusermount3 -uz "$point" 2>/dev/null ||
      fusermount -uz "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
  mapfile -t points < <(tier_mounts "$folder")
  ((${#points[@]} == 0)) && return 0
  echo "$label: FAIL: still mounted:" >&2
  printf '    %s\n' "${points[@]}" >&2
  return 1
}

# Removes FOLDER (after unmounting what is under it); fails when it is still there.
tier_remove() {
  local folder=$1 label=$2 status=0
  [[ -e $folder ]] || return 0
  tier_unmount "$folder" "$label" || status=1
  rm -rf "$folder" 2>/dev/null
  if [[ -e $folder ]]; then
    echo "$label: FAIL: $folder cannot be removed" >&2
    status=1
  fi
  return "$status"
}
