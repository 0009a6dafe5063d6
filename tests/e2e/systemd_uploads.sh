#!/usr/bin/env bash
# Run inside the container of systemd_test.sh (as /root/uploads.sh, beside the sandbox's FTP
# client): uploads to the container's ProFTPD that write its transfer log.
#
#   uploads.sh USER PASS COUNT TAG   COUNT uploads (TAG-1.bin, ...) in one session; prints COUNT
#                                    once all are made and logged, fails otherwise
#   uploads.sh --pending USER PASS   the same for the "COUNT TAG" in /root/uploads.pending, when
#                                    that file is there (it is removed first); writes the count,
#                                    or "failed", to /root/uploads.done and never fails itself
#
# --pending is the unit's ExecStopPost= in the test: it runs after the exporter has ended and
# before it starts again, so the transfers it writes are the ones no scrape can have seen.
set -u
# shellcheck source=../../scripts/proftpd-sandbox.sh
source /root/proftpd-sandbox.sh

XFERLOG=/var/log/proftpd/xferlog
PENDING=/root/uploads.pending
DONE=/root/uploads.done

logged_lines() { wc -l <"$XFERLOG" 2>/dev/null || echo 0; }
logged() { (( $(logged_lines) >= $1 )); }

uploads() {
  local user=$1 pass=$2 count=$3 tag=$4 i want
  [[ $count =~ ^[0-9]+$ ]] || return 1
  exec 3<>"/dev/tcp/$FTPD_HOST/21" && ftpd_ftp_reply 220 &&
    ftpd_ftp_cmd "USER $user" 331 && ftpd_ftp_cmd "PASS $pass" 230 || return 1
  for (( i = 1; i <= count; i++ )); do
    want=$(( $(logged_lines) + 1 ))
    ftpd_ftp_transfer "" "STOR $tag-$i.bin" || return 1
    printf '%s %d\n' "$tag" "$i" >&4
    exec 4>&-
    ftpd_ftp_reply 226 || return 1
    # ProFTPD writes the line after its 226 reply: the next step must find it in the file.
    ftpd_wait 10 logged "$want" || return 1
  done
  ftpd_ftp_cmd QUIT 221
  exec 3>&-
  echo "$count"
}

if [[ ${1:-} == --pending ]]; then
  [[ -f $PENDING ]] || exit 0
  read -r count tag <"$PENDING"
  rm -f -- "$PENDING"
  uploads "$2" "$3" "$count" "$tag" >"$DONE" 2>/dev/null || echo failed >"$DONE"
  exit 0
fi
uploads "$@"
