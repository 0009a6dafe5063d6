#!/usr/bin/env bash
# End to end: transfer log lines that real clients can shape. The exporter (argument 1) reads the
# transfer log of a real ProFTPD while two anonymous sessions download with passwords that hold
# blanks (ProFTPD logs an anonymous user's password as the user name, word for word: one looks
# like the fields that follow it, one is plain words), and a logged-in user uploads a file whose
# name is Latin-1, not UTF-8, and downloads it back. Every transfer must count, with its bytes,
# in its direction, and no line be unreadable.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: transfers_names_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

latin1_name=$'r\xe9sum\xe9.pdf'
passwords=("x b _ i r y" "visitor at example dot org")

# Anonymous logins ("anonymous", any password) as a user of the daemon's own user file, in the
# sandbox's home, where the files to download are.
ftpd_extra_conf() {
  head -c 24 /dev/urandom | base64 |
    ftpasswd --passwd --stdin --sha512 --file="$FTPD_DIR/ftpd.passwd" --name=ftpanon \
      --uid=65534 --gid=65534 --home="$FTPD_DIR/home" --shell=/bin/false >/dev/null 2>&1 ||
    return 1
  cat <<CONF
<Anonymous $FTPD_DIR/home>
  User ftpanon
  Group ftpdgroup
  UserAlias anonymous ftpanon
</Anonymous>
CONF
}

e2e_require
trap e2e_cleanup EXIT
e2e_start_proftpd
xferlog=$E2E_DIR/xferlog
e2e_start_exporter "$binary" --transfer_log "$xferlog"
head -c 5000 /dev/urandom >"$E2E_DIR/home/pub.bin"
chown 65534:65534 "$E2E_DIR/home/pub.bin"

downloads=0 download_bytes=0
# RETR of NAME on the session of fds 3 and 4; it must give SIZE bytes.
download() {
  e2e_retr "$1" "$2"
  downloads=$(( downloads + 1 )) download_bytes=$(( download_bytes + $2 ))
}
login() {
  exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT"
  e2e_ftp_reply 220 && e2e_ftp_cmd "USER $1" 331 && e2e_ftp_cmd "PASS $2" 230 ||
    e2e_fail "login as $1 failed: ${E2E_FTP_TEXT:-}"
}
logout() {
  e2e_ftp_cmd QUIT 221 || true
  exec 3<&-
}

for password in "${passwords[@]}"; do
  login anonymous "$password"
  download pub.bin 5000
  logout
done

login "$E2E_USER" "$E2E_PASS"
e2e_ftp_transfer "" "STOR $latin1_name" || e2e_fail "STOR of the Latin-1 name: ${E2E_FTP_TEXT:-}"
head -c 250000 /dev/urandom >&4
exec 4>&-
e2e_ftp_reply 226 || e2e_fail "STOR of the Latin-1 name did not complete: ${E2E_FTP_TEXT:-}"
[[ -f $E2E_DIR/home/$latin1_name ]] || e2e_fail "ProFTPD did not store the name as sent: $(ls "$E2E_DIR/home")"
download "$latin1_name" 250000
logout

# The lines under test are really there, as ProFTPD wrote them.
logged() { [[ -f $xferlog ]] && (( $(wc -l <"$xferlog") >= 4 )); }
e2e_wait 20 logged || e2e_fail "ProFTPD did not log four transfers: $(cat "$xferlog" 2>&1)"
for password in "${passwords[@]}"; do
  grep -qF " a $password ftp " "$xferlog" ||
    e2e_fail "no anonymous line with the password '$password': $(cat -v "$xferlog")"
done
(( $(grep -cF "$latin1_name" "$xferlog") == 2 )) ||
  e2e_fail "the Latin-1 name is not logged twice as sent: $(cat -v "$xferlog")"

expected() {
  scrape=$(e2e_scrape) || return 1
  [[ $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="download"}') == "$downloads" &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="upload"}') == 1 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="download"}') == 0 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="upload"}') == 0 &&
     $(e2e_value "$scrape" 'proftpd_transfer_bytes_total{direction="download"}') == "$download_bytes" &&
     $(e2e_value "$scrape" 'proftpd_transfer_bytes_total{direction="upload"}') == 250000 &&
     $(e2e_value "$scrape" proftpd_deletions_total) == 0 &&
     $(e2e_value "$scrape" proftpd_exporter_transfer_log_unreadable_lines_total) == 0 ]]
}
scrape=""
if ! e2e_wait 20 expected; then
  e2e_log "transfer log:"; cat -v "$xferlog" >&2
  e2e_log "last scrape:"; grep '^proftpd_' <<<"$scrape" | grep -i 'transfer\|deletion' >&2 || true
  e2e_fail "the transfer series do not match $downloads downloads of $download_bytes bytes and one upload of 250000"
fi
e2e_log "PASS"
