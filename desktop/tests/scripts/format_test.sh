#!/bin/bash
# scripts/format in clones shaped as a newcomer gets them: it finds the branch's base where the clone
# has one, names it, and reports a misformatted line committed on the branch; with no base at all it
# says so and checks every file. Each clone is made from a small origin repository holding the script
# under test, the project's .clang-format and two C++ files.
set -u
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t \
  GIT_COMMITTER_EMAIL=t@t
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
git_in() { git -C "$1" "${@:2}" >/dev/null 2>&1; }

# origin.git: main (formatted files), "feature" (a misformatted line in bad.cpp, committed and
# pushed) and "clean" (a formatted change in good.cpp); trunk.git: the same with main named trunk.
seed=$work/seed
mkdir -p "$seed/scripts"
cp "$root/scripts/format" "$seed/scripts/format"
cp "$root/.clang-format" "$seed/.clang-format"
printf 'int one() {\n    return 1;\n}\n' >"$seed/good.cpp"
printf 'int two() {\n    return 2;\n}\n' >"$seed/bad.cpp"
git_in "$seed" init -b main && git_in "$seed" add -A && git_in "$seed" commit -m start
git_in "$seed" checkout -b feature
printf 'int   two( ){return 22;}\n' >"$seed/bad.cpp"
git_in "$seed" commit -am "a misformatted line"
git_in "$seed" checkout -b clean main
printf 'int one() {\n    return 11;\n}\n' >"$seed/good.cpp"
git_in "$seed" commit -am "a formatted change"
git_in "$seed" checkout main
git clone -q --bare "$seed" "$work/origin.git"
git clone -q --bare "$seed" "$work/trunk.git"
git_in "$work/trunk.git" branch -m main trunk

# check NAME CLONE WANT_STATUS WANT_TEXT... [--not TEXT]: runs the clone's scripts/format [ARGS in
# $args] and wants its status and every text in its output.
check() {
  local name=$1 clone=$2 want=$3
  shift 3
  local out status
  out=$("$clone/scripts/format" ${args:-} 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, wanted $want; it said:"$'\n'"$out"
  while [ $# -gt 0 ]; do
    if [ "$1" = --not ]; then
      grep -qF -- "$2" <<<"$out" && fail "$name: it says '$2':"$'\n'"$out"
      shift 2
    else
      grep -qF -- "$1" <<<"$out" || fail "$name: it does not say '$1':"$'\n'"$out"
      shift
    fi
  done
}

# A clone of the branch alone: no local main, the remote's main is the base.
git clone -q --branch feature "$work/origin.git" "$work/c-feature"
check "clone --branch feature" "$work/c-feature" 1 "base origin/main (the remote's main" "bad.cpp" --not good.cpp

# The same with a formatted change passes, naming its base.
git clone -q --branch clean "$work/origin.git" "$work/c-clean"
check "clone --branch clean" "$work/c-clean" 0 "base origin/main" "1 file(s) formatted"

# A local main comes first.
git clone -q "$work/origin.git" "$work/c-main"
git_in "$work/c-main" checkout feature
check "local main" "$work/c-main" 1 "base main (the local main)" "bad.cpp"

# No main anywhere: the remote's default branch.
git clone -q --branch feature "$work/trunk.git" "$work/c-trunk"
check "default branch trunk" "$work/c-trunk" 1 "base origin/trunk (the remote's default branch" "bad.cpp"

# A clone of one branch knows only its upstream: what is not pushed yet is checked.
git clone -q --single-branch --branch clean "$work/trunk.git" "$work/c-single"
printf 'int   three( ){return 3;}\n' >"$work/c-single/new.cpp"
git_in "$work/c-single" add new.cpp && git_in "$work/c-single" commit -m new
check "upstream only" "$work/c-single" 1 "base origin/clean (the upstream of clean" "new.cpp" --not good.cpp

# Detached there, the clone has no base at all: every file is checked.
git clone -q --single-branch --branch feature "$work/trunk.git" "$work/c-detached"
git_in "$work/c-detached" checkout --detach
check "no base" "$work/c-detached" 1 "no base to compare with" "bad.cpp"

# A base given that does not exist is an error, not a quiet comparison with something else.
args=no-such-branch check "unknown base" "$work/c-feature" 2 "cannot compare with no-such-branch"

# --fix formats what the check reported, in the clone of the branch alone.
args=--fix check "fix" "$work/c-feature" 0 "base origin/main" "formatted 1 file(s)"
check "after fix" "$work/c-feature" 0 "1 file(s) formatted as .clang-format says"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: scripts/format finds its base in every clone"
