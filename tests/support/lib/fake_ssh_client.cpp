/*
 * Writes one shell script under three names into a scratch directory and reads back the log that
 * its runs leave there. The script tells its role from the name it was called by, and logs its
 * arguments before it acts on them. invocations() turns that log into one entry per finished
 * record.
 */
#include "support/lib/fake_ssh_client.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quarvel::testkit {
namespace {

// As sshpass it logs itself and then runs its arguments, so one call leaves two records when the
// client it starts is also this script. As a client it takes the last argument for the box
// command. The failure modes come before plink's host key check, and both come before the command
// is answered.
const char* const CLIENT_SCRIPT = R"SH(#!/bin/sh
# Shell built-ins only, no child per call or argument: the tests run many of these.
me=${0##*/}
here=${0%/*}
{
  printf 'program:%s\0' "$me"
  if [ "${SSHPASS+set}" = set ]; then printf 'sshpass:%s\0' "$SSHPASS"; fi
  for a in "$@"; do printf 'arg:%s\0' "$a"; done
  printf 'end\0'
} >>"$here/invocations"

if [ "$me" = sshpass ]; then
  [ "$1" = "-e" ] && shift
  exec "$@"
fi

verbose=0; hostkey=""; prev=""; cmd=""
for a in "$@"; do
  [ "$a" = "-v" ] && verbose=1
  [ "$prev" = "-hostkey" ] && hostkey="$a"
  prev="$a"; cmd="$a"
done

case "${FAKE_SSH_MODE-}" in
  openssh-auth-fail)
    echo "Warning: Permanently added '10.0.0.2' (ED25519) to the list of known hosts." >&2
    echo "Permission denied, please try again." >&2
    exit 5 ;;
  openssh-refused)
    echo "ssh: connect to host 10.0.0.2 port 22: Connection refused" >&2
    exit 255 ;;
  plink-access-denied)
    printf 'Using username "root".\r\nAccess denied\r\n' >&2
    exit 0 ;;
  plink-refused)
    echo "FATAL ERROR: Network error: Connection refused" >&2
    exit 1 ;;
  plink-silent)
    exit 1 ;;
esac

if [ "$me" = plink ] && [ "$hostkey" != "SHA256:fAkEkEy" ]; then
  if [ $verbose = 1 ]; then
    printf 'Looking up host "10.0.0.2"\r\nHost key fingerprint is:\r\nssh-ed25519 255 SHA256:fAkEkEy\r\n' >&2
  fi
  echo "FATAL ERROR: Cannot confirm a host key in batch mode" >&2
  exit 1
fi

case "$cmd" in
  'echo $SSH_CONNECTION') echo "${FAKE_BOX_SSH_CONNECTION-10.0.0.1 50000 10.0.0.2 22}" ;;
  'id -u') echo "${FAKE_BOX_UID-0}" ;;
  'ip a | grep -wF 10.0.0.2') echo "    inet 10.0.0.2/24 brd 10.0.0.255 scope global eth0" ;;
  'test -d /sys/class/net/eth0') ;;
  'cat /sys/class/net/eth0/speed') echo 1000 ;;
  'sudo -n echo "this is a test text"')
    if [ "${FAKE_BOX_SUDO-ok}" = ok ]; then
      echo "this is a test text"
    else
      echo "sudo: a password is required" >&2
      exit 1
    fi ;;
  *) exec /bin/sh -c "$cmd" ;;
esac
)SH";

void write_script(const std::filesystem::path& path) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it becomes executable.
    std::ofstream(path, std::ios::binary) << CLIENT_SCRIPT;
    ::chmod(path.c_str(), 0755);
}

}  // namespace

FakeSshClient::FakeSshClient() {
    for (const char* name : {"ssh", "sshpass", "plink"}) {
        write_script(dir() / name);
    }
}

std::vector<FakeSshClient::Invocation> FakeSshClient::invocations() const {
    std::vector<Invocation> result;
    std::istringstream in(read_file(dir() / "invocations"));
    std::string line;
    Invocation current;
    // NUL-terminated fields, so that an argument keeps its line breaks.
    while (std::getline(in, line, '\0')) {
        // The tags keep fields apart: an argument "end" arrives as "arg:end" and cannot close the
        // record. Cutting the 8 characters of "program:" from "program:ssh" leaves "ssh".
        if (line.rfind("program:", 0) == 0) {
            current = Invocation{line.substr(8), std::nullopt, {}};
        } else if (line.rfind("sshpass:", 0) == 0) {
            current.sshpass = line.substr(8);
        } else if (line.rfind("arg:", 0) == 0) {
            current.args.push_back(line.substr(4));
        } else if (line == "end") {
            result.push_back(current);
        }
    }
    return result;
}

}  // namespace quarvel::testkit
