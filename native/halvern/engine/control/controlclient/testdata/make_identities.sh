#!/usr/bin/env bash
# Regenerates identities/: a test CA and leaves with fixed validity dates
# (openssl ca, since openssl x509 in OpenSSL 3.0 cannot set a start date).
#   a  RSA "CN=box,O=Example"    valid from 2024-05-01
#   b  RSA "CN=box,O=Example"    valid from 2024-05-05
#   c  EC  "CN=box,O=Example"    valid from 2024-05-10
#   d  RSA "CN=box,O=Example"    2020-01-01 to 2021-01-01 (expired)
#   e  RSA "CN=box,O=Example"    valid from 2049-01-01 (not yet valid)
#   f  RSA "CN=other,O=Example"  valid from 2024-05-02, issued by the CA
#      "CN=Velmora Test CA,O=Example", whose subject is what matches
set -euo pipefail
cd "$(dirname "$0")"
out=identities
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -f "$out"/*.pem

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj "/O=Example/CN=Velmora Test CA" -days 9000 2>/dev/null
mkdir -p "$work/db"
: > "$work/db/index.txt"
echo 1000 > "$work/db/serial"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $work/db/index.txt
serial = $work/db/serial
new_certs_dir = $work/db
certificate = $work/ca.pem
private_key = $work/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
O = optional
CN = supplied
CNF

leaf() {  # name keytype subject start end
  local name=$1 type=$2 subj=$3 start=$4 end=$5
  if [ "$type" = ec ]; then
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/$name.key.pem" \
      -out "$work/$name.csr" -subj "$subj" 2>/dev/null
  else
    openssl req -newkey rsa:2048 -nodes -keyout "$out/$name.key.pem" -out "$work/$name.csr" -subj "$subj" 2>/dev/null
  fi
  openssl ca -batch -config "$work/ca.cnf" -in "$work/$name.csr" -out "$work/$name.pem" -notext \
    -startdate "$start" -enddate "$end" 2>/dev/null
  cat "$work/$name.pem" "$work/ca.pem" > "$out/$name.chain.pem"
}

leaf a rsa "/O=Example/CN=box" 240501000000Z 340101000000Z
leaf b rsa "/O=Example/CN=box" 240505000000Z 340101000000Z
leaf c ec "/O=Example/CN=box" 240510000000Z 340101000000Z
leaf d rsa "/O=Example/CN=box" 200101000000Z 210101000000Z
leaf e rsa "/O=Example/CN=box" 490101000000Z 491231000000Z
leaf f rsa "/O=Example/CN=other" 240502000000Z 340101000000Z
