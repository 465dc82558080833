#!/bin/sh
# Makes the fixed certificates of the TLS link tests (valid for a century):
# a test authority, the hub's certificate (hub.test and 127.0.0.1) and the
# services' client certificate signed by it, and a self-signed "rogue" one
# for hub.test that nothing trusts.
set -eu
cd "$(dirname "$0")"
newkey="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $newkey -keyout ca.key -out ca.crt -days 36500 -subj "/CN=vorn test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
signed() { # name common-name subject-alt-names usage
    openssl req $newkey -keyout "$1.key" -out "$1.csr" -subj "/CN=$2"
    printf "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=%s\n" "$3" "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 36500 -extfile "$1.ext"
    rm -f "$1.csr" "$1.ext" ca.srl
}
signed hub hub.test "DNS:hub.test,IP:127.0.0.1" serverAuth
signed client services.test "DNS:services.test" clientAuth
openssl req -x509 $newkey -keyout rogue.key -out rogue.crt -days 36500 -subj "/CN=hub.test" \
    -addext "subjectAltName=DNS:hub.test,IP:127.0.0.1"
