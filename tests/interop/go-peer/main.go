// go-peer is a go-libp2p reference peer for the interop tests.
//
// It listens on TCP (Noise + yamux) by default, and on request on WebSocket
// (plain and TLS), QUIC, WebTransport and WebRTC-direct; it registers /echo/1.0.0 and /bench/1.0.0
// next to the standard identify and ping protocols, and prints one
// machine-readable line per event on stdout. See ../README.md for the
// command-line contract shared with js-peer.
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"os"
	"os/signal"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"filippo.io/keygen"
	"github.com/decred/dcrd/dcrec/secp256k1/v4"
	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/crypto"
	"github.com/libp2p/go-libp2p/core/event"
	"github.com/libp2p/go-libp2p/core/host"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
	"github.com/libp2p/go-libp2p/p2p/muxer/yamux"
	relayclient "github.com/libp2p/go-libp2p/p2p/protocol/circuitv2/client"
	"github.com/libp2p/go-libp2p/p2p/protocol/circuitv2/relay"
	"github.com/libp2p/go-libp2p/p2p/protocol/ping"
	"github.com/libp2p/go-libp2p/p2p/security/noise"
	libp2pquic "github.com/libp2p/go-libp2p/p2p/transport/quic"
	"github.com/libp2p/go-libp2p/p2p/transport/tcp"
	libp2pwebrtc "github.com/libp2p/go-libp2p/p2p/transport/webrtc"
	"github.com/libp2p/go-libp2p/p2p/transport/websocket"
	libp2pwebtransport "github.com/libp2p/go-libp2p/p2p/transport/webtransport"
	ma "github.com/multiformats/go-multiaddr"
)

const (
	agentVersion  = "go-peer/1.0"
	echoProtocol  = protocol.ID("/echo/1.0.0")
	benchProtocol = protocol.ID("/bench/1.0.0")

	// Largest download a single bench stream may ask for (1 TiB); anything
	// larger is treated as a malformed request.
	maxBenchBytes = uint64(1) << 40
)

// Exit codes: 0 success, 1 the operation failed, 2 bad command line.
const (
	exitFailed = 1
	exitUsage  = 2
)

var logger = log.New(os.Stderr, "go-peer: ", log.Ltime|log.Lmicroseconds)

// stdout lines must never interleave, whichever goroutine prints them.
var outMu sync.Mutex

func emit(format string, args ...any) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(os.Stdout, format+"\n", args...)
}

type multiFlag []string

func (m *multiFlag) String() string { return strings.Join(*m, ",") }

func (m *multiFlag) Set(v string) error {
	for _, part := range strings.Split(v, ",") {
		if part = strings.TrimSpace(part); part != "" {
			*m = append(*m, part)
		}
	}
	return nil
}

type options struct {
	listen         multiFlag
	announce       multiFlag
	announceAddrs  []ma.Multiaddr
	keyType        string
	seed           string
	connect        string
	relayServer    bool
	relayUnlimited bool
	relayClient    bool
	reserve        string
	holepunch      bool
	tlsDir         string
	checkCert      string
	showIdentified bool
	mode           string
	streams        int
	bytes          uint64
	upload         uint64
	count          int
	timeout        time.Duration
}

func parseFlags() (*options, error) {
	o := &options{}
	fs := flag.NewFlagSet("go-peer", flag.ContinueOnError)
	fs.Var(&o.listen, "listen", "listen multiaddr (repeatable or comma separated; default /ip4/127.0.0.1/tcp/0)")
	fs.Var(&o.announce, "announce", "also advertise this multiaddr, e.g. a NAT's public address (repeatable or comma separated)")
	fs.StringVar(&o.keyType, "key-type", "ed25519", "identity key type: ed25519, secp256k1, ecdsa or rsa")
	fs.StringVar(&o.seed, "seed", "", "derive the identity key deterministically from this non-negative integer")
	fs.StringVar(&o.connect, "connect", "", "multiaddr ending in /p2p/<peer-id> to dial")
	fs.BoolVar(&o.relayServer, "relay-server", false, "run a circuit relay v2 service")
	fs.BoolVar(&o.relayUnlimited, "relay-unlimited", false, "lift the relay's per-circuit data and time limits")
	fs.BoolVar(&o.relayClient, "relay-client", false, "reserve a slot on the -connect peer acting as relay")
	fs.StringVar(&o.reserve, "reserve", "", "relay multiaddr (with /p2p/) to reserve a slot on")
	fs.BoolVar(&o.holepunch, "holepunch", false, "enable DCUtR hole punching")
	fs.BoolVar(&o.showIdentified, "identified", false, "print IDENTIFIED for every peer identified on an inbound connection")
	fs.StringVar(&o.tlsDir, "tls-dir", "", "TLS WebSocket listeners: test CA and server certificate in this folder (made when ca.pem is missing)")
	fs.StringVar(&o.checkCert, "check-cert", "", "verify this libp2p TLS certificate (DER or PEM) as go-libp2p does, print CERT OK <peer-id> or CERT FAILED, and exit")
	fs.StringVar(&o.mode, "mode", "serve", "serve, echo-client, ping-client, bench-client or bench-server")
	fs.IntVar(&o.streams, "streams", 1, "bench-client: parallel streams")
	fs.Uint64Var(&o.bytes, "bytes", 1<<20, "echo-client: bytes to echo; bench-client: bytes to download per stream")
	fs.Uint64Var(&o.upload, "upload", 0, "bench-client: bytes to upload per stream")
	fs.IntVar(&o.count, "count", 1, "ping-client: number of pings")
	fs.DurationVar(&o.timeout, "timeout", 60*time.Second, "client modes: overall deadline")
	if err := fs.Parse(os.Args[1:]); err != nil {
		return nil, err
	}
	if fs.NArg() > 0 {
		return nil, fmt.Errorf("unexpected arguments: %v", fs.Args())
	}
	if len(o.listen) == 0 {
		o.listen = multiFlag{"/ip4/127.0.0.1/tcp/0"}
	}
	for _, a := range o.announce {
		m, err := ma.NewMultiaddr(a)
		if err != nil {
			return nil, fmt.Errorf("-announce %q: %w", a, err)
		}
		o.announceAddrs = append(o.announceAddrs, m)
	}
	switch o.mode {
	case "serve", "bench-server":
	case "echo-client", "ping-client", "bench-client":
		if o.connect == "" {
			return nil, fmt.Errorf("-mode %s needs -connect", o.mode)
		}
	default:
		return nil, fmt.Errorf("unknown -mode %q", o.mode)
	}
	if o.relayClient && o.reserve == "" && o.connect == "" {
		return nil, errors.New("-relay-client needs -reserve or -connect")
	}
	if o.streams < 1 || o.count < 1 {
		return nil, errors.New("-streams and -count must be at least 1")
	}
	if o.bytes > maxBenchBytes || o.upload > maxBenchBytes {
		return nil, errors.New("-bytes and -upload must be at most 1 TiB")
	}
	return o, nil
}

// seedSecret turns the -seed value into 32 bytes: SHA-256 of its decimal
// ASCII form. js-peer derives the same secret, so both produce the same
// ed25519 and secp256k1 identities for the same seed.
func seedSecret(seed string) ([]byte, error) {
	n, err := strconv.ParseUint(seed, 10, 64)
	if err != nil {
		return nil, fmt.Errorf("-seed must be a non-negative integer: %w", err)
	}
	sum := sha256.Sum256([]byte(strconv.FormatUint(n, 10)))
	return sum[:], nil
}

// scalarFromSecret re-hashes the secret until it is a valid private scalar
// (0 < d < order). One round nearly always suffices.
func scalarFromSecret(secret []byte, order *big.Int) []byte {
	d := append([]byte(nil), secret...)
	for {
		v := new(big.Int).SetBytes(d)
		if v.Sign() > 0 && v.Cmp(order) < 0 {
			return d
		}
		sum := sha256.Sum256(d)
		d = sum[:]
	}
}

func makeKey(keyType, seed string) (crypto.PrivKey, error) {
	if seed == "" {
		switch keyType {
		case "ed25519":
			k, _, err := crypto.GenerateKeyPair(crypto.Ed25519, 0)
			return k, err
		case "secp256k1":
			k, _, err := crypto.GenerateKeyPair(crypto.Secp256k1, 0)
			return k, err
		case "ecdsa":
			k, _, err := crypto.GenerateKeyPair(crypto.ECDSA, 0)
			return k, err
		case "rsa":
			k, _, err := crypto.GenerateKeyPair(crypto.RSA, 2048)
			return k, err
		}
		return nil, fmt.Errorf("unknown -key-type %q", keyType)
	}
	secret, err := seedSecret(seed)
	if err != nil {
		return nil, err
	}
	switch keyType {
	case "ed25519":
		// The secret is the RFC 8032 seed; go-libp2p stores seed||public.
		return crypto.UnmarshalEd25519PrivateKey(ed25519.NewKeyFromSeed(secret))
	case "secp256k1":
		d := scalarFromSecret(secret, secp256k1.S256().Params().N)
		return crypto.UnmarshalSecp256k1PrivateKey(d)
	case "ecdsa":
		d := scalarFromSecret(secret, elliptic.P256().Params().N)
		priv, err := ecdsa.ParseRawPrivateKey(elliptic.P256(), d)
		if err != nil {
			return nil, err
		}
		k, _, err := crypto.ECDSAKeyPairFromKey(priv)
		return k, err
	case "rsa":
		// Deterministic RSA generation is Go-only; js-peer refuses it.
		priv, err := keygen.RSA(2048, secret)
		if err != nil {
			return nil, err
		}
		k, _, err := crypto.KeyPairFromStdKey(priv)
		return k, err
	}
	return nil, fmt.Errorf("unknown -key-type %q", keyType)
}

func main() {
	o, err := parseFlags()
	if err != nil {
		if errors.Is(err, flag.ErrHelp) {
			os.Exit(0)
		}
		fmt.Fprintln(os.Stderr, "go-peer:", err)
		os.Exit(exitUsage)
	}
	if o.checkCert != "" {
		os.Exit(checkCert(o.checkCert))
	}
	priv, err := makeKey(o.keyType, o.seed)
	if err != nil {
		fmt.Fprintln(os.Stderr, "go-peer:", err)
		os.Exit(exitUsage)
	}
	os.Exit(run(o, priv))
}

func run(o *options, priv crypto.PrivKey) int {
	libp2pOpts := []libp2p.Option{
		libp2p.Identity(priv),
		libp2p.ListenAddrStrings(o.listen...),
		libp2p.Transport(tcp.NewTCPTransport),
		libp2p.Transport(libp2pquic.NewTransport),
		libp2p.Transport(libp2pwebtransport.New),
		libp2p.Transport(libp2pwebrtc.New),
		libp2p.Security(noise.ID, noise.New),
		libp2p.Muxer(yamux.ID, yamux.DefaultTransport),
		libp2p.UserAgent(agentVersion),
		libp2p.EnableRelay(),
		libp2p.DisableMetrics(),
	}
	wsOpts := []interface{}{}
	if o.tlsDir != "" {
		conf, err := serverTLS(o.tlsDir)
		if err != nil {
			logger.Printf("tls: %v", err)
			return exitFailed
		}
		wsOpts = append(wsOpts, websocket.WithTLSConfig(conf))
	}
	libp2pOpts = append(libp2pOpts, libp2p.Transport(websocket.New, wsOpts...))
	if len(o.announceAddrs) > 0 {
		extra := o.announceAddrs
		// Advertise the given addresses next to the listen addresses. A host
		// behind a NAT learns its public address only once several peers
		// have observed it; with one relay as its only contact it never does,
		// and go-libp2p's DCUtR stays off until it sees a public address.
		libp2pOpts = append(libp2pOpts, libp2p.AddrsFactory(func(addrs []ma.Multiaddr) []ma.Multiaddr {
			return append(append([]ma.Multiaddr(nil), addrs...), extra...)
		}))
	}
	if o.holepunch {
		libp2pOpts = append(libp2pOpts, libp2p.EnableHolePunching())
	}
	h, err := libp2p.New(libp2pOpts...)
	if err != nil {
		logger.Printf("starting host: %v", err)
		return exitFailed
	}
	defer h.Close()

	h.SetStreamHandler(echoProtocol, handleEcho)
	h.SetStreamHandler(benchProtocol, handleBench)
	h.Network().Notify(&network.NotifyBundle{
		ConnectedF: func(_ network.Network, c network.Conn) {
			logger.Printf("connected %s %s (%s)", c.RemotePeer(), c.RemoteMultiaddr(), c.Stat().Direction)
			if o.holepunch {
				// Lets a test watch a relayed connection become direct.
				route := "direct"
				if relayed(c) {
					route = "relay"
				}
				emit("ROUTE %s %s", route, c.RemotePeer())
			}
		},
		DisconnectedF: func(_ network.Network, c network.Conn) {
			logger.Printf("disconnected %s %s", c.RemotePeer(), c.RemoteMultiaddr())
		},
	})

	if o.relayServer {
		relayOpts := []relay.Option{
			// Tests run on loopback: hand reserving peers every address, not
			// only public ones.
			relay.WithReservationAddressFilter(func(ma.Multiaddr) bool { return true }),
		}
		if o.relayUnlimited {
			relayOpts = append(relayOpts, relay.WithInfiniteLimits())
		}
		r, err := relay.New(h, relayOpts...)
		if err != nil {
			logger.Printf("starting relay service: %v", err)
			return exitFailed
		}
		defer r.Close()
		logger.Printf("relay service on (unlimited=%v)", o.relayUnlimited)
	}

	// Every peer identified on an inbound connection, with the address it
	// came from and what it told about us: tests see identify work in the
	// direction the client modes do not print.
	if o.showIdentified {
		idSub, err := h.EventBus().Subscribe(new(event.EvtPeerIdentificationCompleted))
		if err != nil {
			logger.Printf("subscribing to identify events: %v", err)
			return exitFailed
		}
		defer idSub.Close()
		go printIdentified(idSub)
	}

	emit("READY %s %s", h.ID(), strings.Join(fullAddrs(h), " "))

	ctx, cancel := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer cancel()

	client := o.mode == "echo-client" || o.mode == "ping-client" || o.mode == "bench-client"
	opCtx := ctx
	if client {
		var opCancel context.CancelFunc
		opCtx, opCancel = context.WithTimeout(ctx, o.timeout)
		defer opCancel()
	}

	var target peer.ID
	if o.connect != "" {
		target, err = connect(opCtx, h, o.connect)
		if err != nil {
			logger.Printf("connect %s: %v", o.connect, err)
			emit("CONNECT FAILED %s", oneLine(err))
			return exitFailed
		}
	}

	relayAddr := o.reserve
	if relayAddr == "" && o.relayClient {
		relayAddr = o.connect
	}
	if relayAddr != "" {
		if err := reserve(opCtx, ctx, h, relayAddr); err != nil {
			logger.Printf("reserve on %s: %v", relayAddr, err)
			emit("RESERVE FAILED %s", oneLine(err))
			return exitFailed
		}
	}

	switch o.mode {
	case "echo-client":
		err = runEcho(opCtx, h, target, o.bytes)
	case "ping-client":
		err = runPing(opCtx, h, target, o.count)
	case "bench-client":
		err = runBench(opCtx, h, target, o.streams, o.bytes, o.upload)
	default:
		<-ctx.Done()
		logger.Printf("shutting down")
		return 0
	}
	if err == nil && o.holepunch {
		err = pingDirect(opCtx, h, target)
	}
	if err != nil {
		logger.Printf("%s: %v", o.mode, err)
		return exitFailed
	}
	return 0
}

// relayed tells a circuit connection from a direct one. A relay without
// limits hands out unlimited circuits, so the address decides, not the
// Limited flag alone.
func relayed(c network.Conn) bool {
	if c.Stat().Limited {
		return true
	}
	_, err := c.RemoteMultiaddr().ValueForProtocol(ma.P_CIRCUIT)
	return err == nil
}

// pingDirect waits until hole punching has given us a direct connection to
// p, then pings once over it.
func pingDirect(ctx context.Context, h host.Host, p peer.ID) error {
	for {
		direct := false
		for _, c := range h.Network().ConnsToPeer(p) {
			direct = direct || !relayed(c)
		}
		if direct {
			break
		}
		select {
		case <-ctx.Done():
			emit("HOLEPUNCH FAILED no direct connection to %s", p)
			return fmt.Errorf("no direct connection to %s", p)
		case <-time.After(100 * time.Millisecond):
		}
	}
	// One ping by hand, so we can see which connection the stream took.
	s, err := h.NewStream(ctx, p, ping.ID)
	if err != nil {
		emit("PING FAILED %s", oneLine(err))
		return err
	}
	defer s.Close()
	defer closeOnDone(ctx, s)()
	if relayed(s.Conn()) {
		s.Reset()
		emit("PING FAILED stream went over the relay")
		return errors.New("ping stream went over the relay")
	}
	out := make([]byte, ping.PingSize)
	if _, err := rand.Read(out); err != nil {
		return err
	}
	in := make([]byte, len(out))
	start := time.Now()
	if _, err = s.Write(out); err == nil {
		_, err = io.ReadFull(s, in)
	}
	if err == nil && !bytes.Equal(in, out) {
		err = errors.New("ping answer differs")
	}
	if err != nil {
		s.Reset()
		emit("PING FAILED %s", oneLine(err))
		return err
	}
	emit("PING OK %.3f", float64(time.Since(start).Microseconds())/1000)
	return nil
}

// fullAddrs lists the direct listen addresses (wildcards expanded to
// interface addresses, the relay transport's /p2p-circuit left out) with the
// /p2p/ suffix.
func fullAddrs(h host.Host) []string {
	addrs, err := h.Network().InterfaceListenAddresses()
	if err != nil || len(addrs) == 0 {
		addrs = h.Network().ListenAddresses()
	}
	out := make([]string, 0, len(addrs))
	for _, a := range addrs {
		if _, err := a.ValueForProtocol(ma.P_CIRCUIT); err == nil {
			continue
		}
		out = append(out, fmt.Sprintf("%s/p2p/%s", a, h.ID()))
	}
	return out
}

// printIdentified prints IDENTIFIED for every peer identified on an
// inbound connection, with the address it came from and the address it
// observed for us.
func printIdentified(sub event.Subscription) {
	for e := range sub.Out() {
		evt := e.(event.EvtPeerIdentificationCompleted)
		if evt.Conn == nil || evt.Conn.Stat().Direction != network.DirInbound {
			continue
		}
		agent := strings.Join(strings.Fields(evt.AgentVersion), "_")
		if agent == "" {
			agent = "-"
		}
		observed := "-"
		if evt.ObservedAddr != nil {
			observed = evt.ObservedAddr.String()
		}
		emit("IDENTIFIED %s %s %s %s", evt.Peer, agent, evt.Conn.RemoteMultiaddr(), observed)
	}
}

func oneLine(err error) string {
	return strings.Join(strings.Fields(err.Error()), " ")
}

// limitedOK lets streams run over relayed (limited) connections, which is
// what the circuit tests exercise.
func limitedOK(ctx context.Context) context.Context {
	return network.WithAllowLimitedConn(ctx, "interop")
}

func connect(ctx context.Context, h host.Host, addr string) (peer.ID, error) {
	maddr, err := ma.NewMultiaddr(addr)
	if err != nil {
		return "", err
	}
	info, err := peer.AddrInfoFromP2pAddr(maddr)
	if err != nil {
		return "", err
	}
	// Connect returns once identify has finished on the new connection.
	start := time.Now()
	if err := h.Connect(limitedOK(ctx), *info); err != nil {
		return "", err
	}
	logger.Printf("connected to %s in %s", info.ID, time.Since(start))
	emit("CONNECTED %s", info.ID)
	emit("IDENTIFY %s %s", remoteAgent(h, info.ID), strings.Join(remoteProtocols(h, info.ID), ","))
	return info.ID, nil
}

func remoteAgent(h host.Host, p peer.ID) string {
	v, err := h.Peerstore().Get(p, "AgentVersion")
	s, _ := v.(string)
	if err != nil || s == "" {
		return "-"
	}
	// Keep the line splittable on spaces.
	return strings.Join(strings.Fields(s), "_")
}

func remoteProtocols(h host.Host, p peer.ID) []string {
	protos, err := h.Peerstore().GetProtocols(p)
	if err != nil {
		return nil
	}
	out := make([]string, 0, len(protos))
	for _, pr := range protos {
		out = append(out, string(pr))
	}
	sort.Strings(out)
	return out
}

// reserve books a slot on the relay, prints the circuit addresses this peer
// is now reachable on, and keeps the reservation refreshed until ctx ends.
func reserve(opCtx, ctx context.Context, h host.Host, addr string) error {
	maddr, err := ma.NewMultiaddr(addr)
	if err != nil {
		return err
	}
	info, err := peer.AddrInfoFromP2pAddr(maddr)
	if err != nil {
		return err
	}
	h.ConnManager().Protect(info.ID, "relay")
	rsvp, err := relayclient.Reserve(opCtx, h, *info)
	if err != nil {
		return err
	}
	logger.Printf("reserved on %s until %s (limit %s / %d bytes)", info.ID,
		rsvp.Expiration.Format(time.RFC3339), rsvp.LimitDuration, rsvp.LimitData)
	circuits := make([]string, 0, len(info.Addrs))
	for _, a := range info.Addrs {
		circuits = append(circuits, fmt.Sprintf("%s/p2p/%s/p2p-circuit/p2p/%s", a, info.ID, h.ID()))
	}
	emit("RESERVED %s", strings.Join(circuits, " "))

	go func() {
		expiry := rsvp.Expiration
		for {
			wait := time.Until(expiry) * 3 / 4
			if wait < time.Second {
				wait = time.Second
			}
			select {
			case <-ctx.Done():
				return
			case <-time.After(wait):
			}
			r, err := relayclient.Reserve(ctx, h, *info)
			if err != nil {
				logger.Printf("refreshing reservation on %s: %v", info.ID, err)
				continue
			}
			expiry = r.Expiration
		}
	}()
	return nil
}

// handleEcho copies everything back. When the remote half-closes, the rest
// is flushed and our side is closed too.
func handleEcho(s network.Stream) {
	defer s.Close()
	n, err := io.Copy(s, s)
	if err != nil {
		logger.Printf("echo from %s: %v after %d bytes", s.Conn().RemotePeer(), err, n)
		s.Reset()
		return
	}
	if err := s.CloseWrite(); err != nil {
		logger.Printf("echo close-write: %v", err)
	}
	logger.Printf("echo from %s: %d bytes", s.Conn().RemotePeer(), n)
}

// pattern fills b with the byte stream used by echo and bench: byte i of a
// stream is i mod 251, so shifted or dropped data shows up in a compare.
func pattern(b []byte, offset uint64) {
	for i := range b {
		b[i] = byte((offset + uint64(i)) % 251)
	}
}

// handleBench serves /bench/1.0.0: the client writes an 8-byte big-endian
// count N, then may upload any number of bytes and half-close. The server
// sends N bytes, half-closes, and drains the upload until EOF.
func handleBench(s network.Stream) {
	defer s.Close()
	remote := s.Conn().RemotePeer()
	var hdr [8]byte
	if _, err := io.ReadFull(s, hdr[:]); err != nil {
		logger.Printf("bench from %s: reading request: %v", remote, err)
		s.Reset()
		return
	}
	want := binary.BigEndian.Uint64(hdr[:])
	if want > maxBenchBytes {
		logger.Printf("bench from %s: request for %d bytes refused", remote, want)
		s.Reset()
		return
	}
	start := time.Now()
	var wg sync.WaitGroup
	var uploaded int64
	var upErr error
	wg.Add(1)
	go func() {
		defer wg.Done()
		uploaded, upErr = io.Copy(io.Discard, s)
	}()
	sent, err := writePattern(s, want)
	if err == nil {
		err = s.CloseWrite()
	}
	if err != nil {
		logger.Printf("bench to %s: %v after %d bytes", remote, err, sent)
		s.Reset()
		wg.Wait()
		return
	}
	wg.Wait()
	if upErr != nil {
		logger.Printf("bench from %s: upload: %v", remote, upErr)
	}
	logger.Printf("bench with %s: sent %d, received %d in %s", remote, sent, uploaded, time.Since(start))
}

func writePattern(w io.Writer, n uint64) (uint64, error) {
	buf := make([]byte, 64<<10)
	var done uint64
	for done < n {
		chunk := buf
		if rem := n - done; rem < uint64(len(chunk)) {
			chunk = chunk[:rem]
		}
		pattern(chunk, done)
		m, err := w.Write(chunk)
		done += uint64(m)
		if err != nil {
			return done, err
		}
	}
	return done, nil
}

// readPattern reads until EOF and checks every byte against the pattern.
func readPattern(r io.Reader) (uint64, error) {
	buf := make([]byte, 64<<10)
	want := make([]byte, len(buf))
	var got uint64
	for {
		m, err := r.Read(buf)
		if m > 0 {
			pattern(want[:m], got)
			for i := 0; i < m; i++ {
				if buf[i] != want[i] {
					return got + uint64(i), fmt.Errorf("byte %d differs", got+uint64(i))
				}
			}
			got += uint64(m)
		}
		if err == io.EOF {
			return got, nil
		}
		if err != nil {
			return got, err
		}
	}
}

// closeOnDone resets s when ctx ends, so blocked reads and writes return.
func closeOnDone(ctx context.Context, s network.Stream) func() {
	stop := context.AfterFunc(ctx, func() { s.Reset() })
	return func() { stop() }
}

func runEcho(ctx context.Context, h host.Host, p peer.ID, n uint64) error {
	s, err := h.NewStream(limitedOK(ctx), p, echoProtocol)
	if err != nil {
		emit("ECHO FAILED %s", oneLine(err))
		return err
	}
	defer s.Close()
	defer closeOnDone(ctx, s)()
	start := time.Now()
	writeErr := make(chan error, 1)
	go func() {
		_, err := writePattern(s, n)
		if err == nil {
			err = s.CloseWrite()
		}
		writeErr <- err
	}()
	got, err := readPattern(s)
	if werr := <-writeErr; err == nil && werr != nil {
		err = fmt.Errorf("writing: %w", werr)
	}
	if err == nil && got != n {
		err = fmt.Errorf("echoed %d of %d bytes", got, n)
	}
	if err != nil {
		s.Reset()
		emit("ECHO FAILED %s", oneLine(err))
		return err
	}
	logger.Printf("echo: %d bytes in %s", got, time.Since(start))
	emit("ECHO OK %d", got)
	return nil
}

func runPing(ctx context.Context, h host.Host, p peer.ID, count int) error {
	pctx, cancel := context.WithCancel(ctx)
	defer cancel()
	results := ping.Ping(pctx, h, p)
	for i := 0; i < count; i++ {
		var res ping.Result
		select {
		case r, ok := <-results:
			if !ok {
				res.Error = errors.New("ping stream ended")
			} else {
				res = r
			}
		case <-ctx.Done():
			res.Error = ctx.Err()
		}
		if res.Error != nil {
			emit("PING FAILED %s", oneLine(res.Error))
			return res.Error
		}
		emit("PING OK %.3f", float64(res.RTT.Microseconds())/1000)
	}
	return nil
}

func benchStream(ctx context.Context, h host.Host, p peer.ID, down, up uint64) (uint64, error) {
	s, err := h.NewStream(limitedOK(ctx), p, benchProtocol)
	if err != nil {
		return 0, err
	}
	defer s.Close()
	defer closeOnDone(ctx, s)()
	writeErr := make(chan error, 1)
	go func() {
		var hdr [8]byte
		binary.BigEndian.PutUint64(hdr[:], down)
		_, err := s.Write(hdr[:])
		if err == nil {
			_, err = writePattern(s, up)
		}
		if err == nil {
			err = s.CloseWrite()
		}
		writeErr <- err
	}()
	got, err := readPattern(s)
	if werr := <-writeErr; err == nil && werr != nil {
		err = fmt.Errorf("writing: %w", werr)
	}
	if err == nil && got != down {
		err = fmt.Errorf("received %d of %d bytes", got, down)
	}
	if err != nil {
		s.Reset()
		return got, err
	}
	return got + up, nil
}

func runBench(ctx context.Context, h host.Host, p peer.ID, streams int, down, up uint64) error {
	start := time.Now()
	var wg sync.WaitGroup
	var mu sync.Mutex
	var total uint64
	var firstErr error
	for i := 0; i < streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			n, err := benchStream(ctx, h, p, down, up)
			mu.Lock()
			defer mu.Unlock()
			total += n
			if err != nil && firstErr == nil {
				firstErr = err
			}
		}()
	}
	wg.Wait()
	if firstErr != nil {
		emit("BENCH FAILED %s", oneLine(firstErr))
		return firstErr
	}
	secs := time.Since(start).Seconds()
	emit("BENCH %d %.3f %.2f", total, secs, float64(total)/1e6/secs)
	return nil
}
