package main

import (
	"bytes"
	"crypto/x509"
	"encoding/pem"
	"errors"
	"fmt"
	"os"

	"github.com/libp2p/go-libp2p/core/peer"
	libp2ptls "github.com/libp2p/go-libp2p/p2p/security/tls"
)

// readCertChain reads a certificate chain from a file: PEM (every
// CERTIFICATE block, in order) or DER (one or more certificates back to back).
func readCertChain(path string) ([]*x509.Certificate, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	if !bytes.HasPrefix(bytes.TrimSpace(data), []byte("-----BEGIN")) {
		return x509.ParseCertificates(data)
	}
	var chain []*x509.Certificate
	for rest := data; ; {
		var block *pem.Block
		block, rest = pem.Decode(rest)
		if block == nil {
			break
		}
		if block.Type != "CERTIFICATE" {
			continue
		}
		cert, err := x509.ParseCertificate(block.Bytes)
		if err != nil {
			return nil, err
		}
		chain = append(chain, cert)
	}
	if len(chain) == 0 {
		return nil, errors.New("no CERTIFICATE block")
	}
	return chain, nil
}

// checkCert verifies the chain in path as a libp2p TLS handshake does on the
// peer's certificates, and prints the peer ID it authenticates.
func checkCert(path string) int {
	chain, err := readCertChain(path)
	if err == nil {
		var id peer.ID
		pub, verr := libp2ptls.PubKeyFromCertChain(chain)
		if verr == nil {
			id, verr = peer.IDFromPublicKey(pub)
		}
		if verr == nil {
			emit("CERT OK %s", id)
			return 0
		}
		err = verr
	}
	emit("CERT FAILED %s", oneLine(fmt.Errorf("%s: %w", path, err)))
	return exitFailed
}
