#!/usr/bin/env bash
# Makes the fake service's certificate and the test authority that signs it:
# ca.pem (trusted by the program under test through config.json's
# testCaFile), server.pem and server.key (given to fakesvc --tls). They are
# committed, valid for a hundred years, so that a test run needs no openssl;
# this script is only for making them again. The authority's key is thrown
# away: nothing else can ever be signed by it.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
days=36500
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days $days \
  -keyout "$work/ca.key" -out ca.pem -subj "/CN=Vidarium test authority" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
  -keyout server.key -out "$work/server.csr" -subj "/CN=127.0.0.1"
# The fake serves the API on 127.0.0.1 and its stream hosts on .2 and .3.
cat > "$work/ext.cnf" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,DNS:localhost
EXT
openssl x509 -req -in "$work/server.csr" -CA ca.pem -CAkey "$work/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -sha256 -days $days -extfile "$work/ext.cnf" -out server.pem
chmod 644 server.key
