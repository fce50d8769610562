#!/usr/bin/env node
// js-peer is a js-libp2p reference peer for the interop tests.
//
// It speaks TCP + Noise + yamux only, registers /echo/1.0.0 and /bench/1.0.0
// next to identify and ping, and prints one machine-readable line per event
// on stdout. The command line matches go-peer; see ../../README.md.

// Must stay the first import: it patches globals the libp2p modules use.
import './polyfill.js'

import { createHash, webcrypto } from 'node:crypto'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { generateKeyPair, generateKeyPairFromSeed, privateKeyFromRaw } from '@libp2p/crypto/keys'
import { dcutr } from '@libp2p/dcutr'
import { identify, identifyPush } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const AGENT_VERSION = 'js-peer/1.0'
const ECHO_PROTOCOL = '/echo/1.0.0'
const BENCH_PROTOCOL = '/bench/1.0.0'
const PING_PROTOCOL = '/ipfs/ping/1.0.0'
const PING_LENGTH = 32
// Largest download a single bench stream may ask for (1 TiB).
const MAX_BENCH_BYTES = 1n << 40n
const MAX_STREAMS = 1024

// Exit codes: 0 success, 1 the operation failed, 2 bad command line.
const EXIT_FAILED = 1
const EXIT_USAGE = 2

class UsageError extends Error {}

function log (...args) {
  const t = new Date().toISOString().slice(11, 23)
  console.error(`js-peer: ${t}`, ...args)
}

function emit (line) {
  process.stdout.write(line + '\n')
}

function oneLine (err) {
  return String(err?.message ?? err).split(/\s+/).filter(Boolean).join(' ')
}

// Flags follow Go's flag package: -name value, -name=value, --name, and
// bare -name for booleans.
const FLAGS = {
  listen: { type: 'list' },
  'key-type': { type: 'string', default: 'ed25519' },
  seed: { type: 'string', default: '' },
  connect: { type: 'string', default: '' },
  'relay-server': { type: 'bool' },
  'relay-unlimited': { type: 'bool' },
  'relay-client': { type: 'bool' },
  reserve: { type: 'string', default: '' },
  holepunch: { type: 'bool' },
  mode: { type: 'string', default: 'serve' },
  streams: { type: 'int', default: 1 },
  bytes: { type: 'int', default: 1 << 20 },
  upload: { type: 'int', default: 0 },
  count: { type: 'int', default: 1 },
  timeout: { type: 'duration', default: 60_000 }
}

function parseDuration (v) {
  const m = /^(\d+(?:\.\d+)?)(ms|s|m)$/.exec(v)
  if (m == null) throw new UsageError(`bad duration ${JSON.stringify(v)} (use e.g. 500ms, 30s, 2m)`)
  return Number(m[1]) * { ms: 1, s: 1000, m: 60_000 }[m[2]]
}

function parseArgs (argv) {
  const opts = {}
  for (const [name, def] of Object.entries(FLAGS)) {
    opts[name] = def.type === 'list' ? [] : def.type === 'bool' ? false : def.default
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    const m = /^--?([a-z0-9-]+)(?:=(.*))?$/s.exec(arg)
    if (m == null) throw new UsageError(`unexpected argument ${JSON.stringify(arg)}`)
    const [, name, inline] = m
    const def = FLAGS[name]
    if (def == null) throw new UsageError(`unknown flag -${name}`)
    if (def.type === 'bool') {
      opts[name] = inline == null ? true : /^(1|t|true)$/i.test(inline)
      continue
    }
    let value = inline
    if (value == null) {
      if (i + 1 >= argv.length) throw new UsageError(`flag -${name} needs a value`)
      value = argv[++i]
    }
    switch (def.type) {
      case 'list':
        opts[name].push(...value.split(',').map(s => s.trim()).filter(Boolean))
        break
      case 'int': {
        if (!/^\d+$/.test(value)) throw new UsageError(`-${name} must be a non-negative integer`)
        opts[name] = Number(value)
        break
      }
      case 'duration':
        opts[name] = parseDuration(value)
        break
      default:
        opts[name] = value
    }
  }
  if (opts.listen.length === 0) opts.listen = ['/ip4/127.0.0.1/tcp/0']
  const clientModes = ['echo-client', 'ping-client', 'bench-client']
  if (![...clientModes, 'serve', 'bench-server'].includes(opts.mode)) {
    throw new UsageError(`unknown -mode ${JSON.stringify(opts.mode)}`)
  }
  if (clientModes.includes(opts.mode) && opts.connect === '') {
    throw new UsageError(`-mode ${opts.mode} needs -connect`)
  }
  if (opts['relay-client'] && opts.reserve === '' && opts.connect === '') {
    throw new UsageError('-relay-client needs -reserve or -connect')
  }
  if (opts.streams < 1 || opts.count < 1) throw new UsageError('-streams and -count must be at least 1')
  if (BigInt(opts.bytes) > MAX_BENCH_BYTES || BigInt(opts.upload) > MAX_BENCH_BYTES) {
    throw new UsageError('-bytes and -upload must be at most 1 TiB')
  }
  return opts
}

// The -seed secret is SHA-256 of the seed's decimal ASCII form, exactly as
// go-peer derives it, so both produce the same ed25519 and secp256k1
// identity for the same seed.
function seedSecret (seed) {
  if (!/^\d+$/.test(seed) || BigInt(seed) >= 1n << 64n) {
    throw new UsageError('-seed must be a non-negative 64-bit integer')
  }
  return createHash('sha256').update(BigInt(seed).toString()).digest()
}

// Re-hash until the secret is a valid private scalar (0 < d < order).
function scalarFromSecret (secret, order) {
  let d = secret
  for (;;) {
    const v = BigInt('0x' + Buffer.from(d).toString('hex'))
    if (v > 0n && v < order) return d
    d = createHash('sha256').update(d).digest()
  }
}

const SECP256K1_N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n

async function makeKey (keyType, seed) {
  const types = { ed25519: 'Ed25519', secp256k1: 'secp256k1', rsa: 'RSA' }
  if (keyType === 'ecdsa') {
    // js-libp2p cannot build a peer ID from an ECDSA key (nor, as of this
    // writing, complete a Noise handshake with an ECDSA peer): go-peer only.
    throw new UsageError('-key-type ecdsa is only supported by go-peer')
  }
  if (types[keyType] == null) throw new UsageError(`unknown -key-type ${JSON.stringify(keyType)}`)
  if (seed === '') {
    return keyType === 'rsa' ? generateKeyPair('RSA', 2048) : generateKeyPair(types[keyType])
  }
  const secret = seedSecret(seed)
  switch (keyType) {
    case 'ed25519':
      return generateKeyPairFromSeed('Ed25519', secret)
    case 'secp256k1':
      // 32 raw bytes are read as a secp256k1 scalar.
      return privateKeyFromRaw(scalarFromSecret(secret, SECP256K1_N))
    default:
      throw new UsageError('-seed with -key-type rsa is only supported by go-peer')
  }
}

// Byte i of every echo and bench stream is i mod 251, so shifted, dropped or
// duplicated data shows up when compared.
const CHUNK = 64 * 1024
const PATTERN = Uint8Array.from({ length: CHUNK + 251 }, (_, i) => i % 251)

function patternSlice (offset, len) {
  const start = Number(offset % 251n)
  return PATTERN.subarray(start, start + len)
}

function pieces (chunk) {
  return chunk instanceof Uint8Array ? [chunk] : [...chunk]
}

// Send n pattern bytes, honouring back-pressure.
async function writePattern (stream, n, signal) {
  let done = 0n
  while (done < n) {
    const rem = n - done
    const len = rem < BigInt(CHUNK) ? Number(rem) : CHUNK
    const ok = stream.send(patternSlice(done, len))
    done += BigInt(len)
    if (!ok) await stream.onDrain({ signal })
  }
}

// Checks received bytes against the pattern as they arrive.
class PatternChecker {
  constructor () { this.got = 0n }

  add (chunk) {
    for (const buf of pieces(chunk)) {
      for (let off = 0; off < buf.length; off += CHUNK) {
        const part = buf.subarray(off, Math.min(off + CHUNK, buf.length))
        const want = patternSlice(this.got, part.length)
        if (!Buffer.from(part.buffer, part.byteOffset, part.byteLength).equals(want)) {
          for (let i = 0; i < part.length; i++) {
            if (part[i] !== want[i]) throw new Error(`byte ${this.got + BigInt(i)} differs`)
          }
        }
        this.got += BigInt(part.length)
      }
    }
  }
}

// Reads exact byte counts off a stream; leftovers are kept for the next read
// or handed back by rest().
class ByteReader {
  constructor (stream) {
    this.it = stream[Symbol.asyncIterator]()
    this.buf = []
    this.len = 0
  }

  async readExactly (n) {
    while (this.len < n) {
      const { value, done } = await this.it.next()
      if (done) throw new Error(`stream ended after ${this.len} of ${n} bytes`)
      for (const b of pieces(value)) {
        this.buf.push(b)
        this.len += b.length
      }
    }
    const all = Buffer.concat(this.buf)
    this.buf = all.length > n ? [all.subarray(n)] : []
    this.len = all.length - n
    return all.subarray(0, n)
  }

  async * rest () {
    yield * this.buf
    this.buf = []
    this.len = 0
    for (;;) {
      const { value, done } = await this.it.next()
      if (done) return
      yield value
    }
  }
}

// Copy everything back; once the remote half-closes, flush and close ours.
async function handleEcho (stream, connection) {
  const remote = connection.remotePeer.toString()
  let n = 0
  try {
    for await (const chunk of stream) {
      n += chunk.byteLength
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
    log(`echo from ${remote}: ${n} bytes`)
  } catch (err) {
    log(`echo from ${remote}: ${oneLine(err)} after ${n} bytes`)
    stream.abort(err)
  }
}

// /bench/1.0.0: the client writes an 8-byte big-endian count N, then may
// upload any number of bytes and half-close. We send N pattern bytes,
// half-close, and drain the upload until EOF.
async function handleBench (stream, connection) {
  const remote = connection.remotePeer.toString()
  const start = performance.now()
  try {
    const reader = new ByteReader(stream)
    const hdr = await reader.readExactly(8)
    const want = hdr.readBigUInt64BE(0)
    if (want > MAX_BENCH_BYTES) throw new Error(`request for ${want} bytes refused`)
    const drain = (async () => {
      let up = 0
      for await (const chunk of reader.rest()) up += chunk.byteLength
      return up
    })()
    // Keep a failed drain from surfacing as an unhandled rejection while
    // the send side is still running; it is awaited below.
    drain.catch(() => {})
    await writePattern(stream, want)
    await stream.close()
    const up = await drain
    log(`bench with ${remote}: sent ${want}, received ${up} in ${(performance.now() - start).toFixed(1)}ms`)
  } catch (err) {
    log(`bench with ${remote}: ${oneLine(err)}`)
    stream.abort(err)
  }
}

function peerIdOf (addr) {
  const p2p = addr.getComponents().filter(c => c.name === 'p2p').pop()
  if (p2p?.value == null) throw new Error(`${addr} has no /p2p/ component`)
  return peerIdFromString(p2p.value)
}

function withTimeout (promise, ms, what) {
  let timer
  const timeout = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms}ms`)), ms)
  })
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

async function connect (node, addrStr, signal) {
  const addr = multiaddr(addrStr)
  const target = peerIdOf(addr)
  // Identify starts as soon as the connection is up, so listen first.
  const identified = new Promise(resolve => {
    const onIdentify = (evt) => {
      if (evt.detail.peerId.equals(target)) {
        node.removeEventListener('peer:identify', onIdentify)
        resolve(evt.detail)
      }
    }
    node.addEventListener('peer:identify', onIdentify)
  })
  // A connection that is already up (for instance to the relay we reserve
  // on) has been identified before we started listening: ask again.
  const existing = node.getConnections(target).length > 0
  const start = performance.now()
  const conn = await node.dial(addr, { signal })
  let agent = '-'
  let protocols = []
  try {
    const result = await withTimeout(existing ? node.services.identify.identify(conn, { signal }) : identified, 10_000, 'identify')
    agent = result.agentVersion ?? '-'
    protocols = result.protocols ?? []
  } catch (err) {
    log(`identify ${target}: ${oneLine(err)}`)
    const peer = await node.peerStore.get(target).catch(() => null)
    const raw = peer?.metadata.get('AgentVersion')
    if (raw != null) agent = new TextDecoder().decode(raw)
    protocols = peer?.protocols ?? []
  }
  log(`connected to ${target} in ${(performance.now() - start).toFixed(1)}ms`)
  emit(`CONNECTED ${target}`)
  agent = agent.split(/\s+/).filter(Boolean).join('_') || '-'
  emit(`IDENTIFY ${agent} ${[...protocols].sort().join(',')}`)
  return conn
}

// Client streams go over the connection -connect opened, even when it is a
// relayed one and a direct connection to the same peer exists meanwhile.
const streamOpts = (signal) => ({ signal, runOnLimitedConnection: true, maxOutboundStreams: MAX_STREAMS })

async function runEcho (conn, n, signal) {
  const stream = await conn.newStream(ECHO_PROTOCOL, streamOpts(signal))
  const checker = new PatternChecker()
  const writing = writePattern(stream, n, signal).then(() => stream.close({ signal }))
  writing.catch(() => {})
  try {
    for await (const chunk of stream) checker.add(chunk)
    await writing
    if (checker.got !== n) throw new Error(`echoed ${checker.got} of ${n} bytes`)
  } catch (err) {
    stream.abort(err)
    throw err
  }
  emit(`ECHO OK ${checker.got}`)
}

// Several pings over one stream, timed with the monotonic clock.
async function runPing (conn, count, signal) {
  const stream = await conn.newStream(PING_PROTOCOL, streamOpts(signal))
  try {
    const reader = new ByteReader(stream)
    for (let i = 0; i < count; i++) {
      const data = webcrypto.getRandomValues(new Uint8Array(PING_LENGTH))
      const start = performance.now()
      stream.send(data)
      const back = await reader.readExactly(PING_LENGTH)
      const rtt = performance.now() - start
      if (!back.equals(data)) throw new Error('ping reply does not match')
      emit(`PING OK ${rtt.toFixed(3)}`)
    }
    await stream.close({ signal })
  } catch (err) {
    stream.abort(err)
    throw err
  }
}

async function benchStream (conn, down, up, signal) {
  const stream = await conn.newStream(BENCH_PROTOCOL, streamOpts(signal))
  const hdr = Buffer.alloc(8)
  hdr.writeBigUInt64BE(down)
  const checker = new PatternChecker()
  const writing = (async () => {
    if (!stream.send(hdr)) await stream.onDrain({ signal })
    await writePattern(stream, up, signal)
    await stream.close({ signal })
  })()
  writing.catch(() => {})
  try {
    for await (const chunk of stream) checker.add(chunk)
    await writing
    if (checker.got !== down) throw new Error(`received ${checker.got} of ${down} bytes`)
  } catch (err) {
    stream.abort(err)
    throw err
  }
  return down + up
}

async function runBench (conn, streams, down, up, signal) {
  const start = performance.now()
  const results = await Promise.all(Array.from({ length: streams }, () => benchStream(conn, down, up, signal)))
  const total = results.reduce((a, b) => a + b, 0n)
  const secs = (performance.now() - start) / 1000
  emit(`BENCH ${total} ${secs.toFixed(3)} ${(Number(total) / 1e6 / secs).toFixed(2)}`)
}

const isCircuit = (a) => a.getComponents().some(c => c.name === 'p2p-circuit')

// Resolves with the circuit addresses once the relay has granted the slot.
function waitForCircuitAddrs (node) {
  return new Promise(resolve => {
    const check = () => {
      const addrs = node.getMultiaddrs().filter(isCircuit)
      if (addrs.length > 0) {
        node.removeEventListener('self:peer:update', check)
        resolve(addrs)
      }
    }
    node.addEventListener('self:peer:update', check)
    check()
  })
}

async function main () {
  let opts
  let privateKey
  try {
    opts = parseArgs(process.argv.slice(2))
    privateKey = await makeKey(opts['key-type'], opts.seed)
  } catch (err) {
    console.error(`js-peer: ${oneLine(err)}`)
    return err instanceof UsageError ? EXIT_USAGE : EXIT_FAILED
  }

  const relayAddr = opts.reserve !== '' ? opts.reserve : opts['relay-client'] ? opts.connect : ''
  const listen = [...opts.listen]
  // A /p2p-circuit listen address makes the relay transport reserve a slot
  // on that relay.
  if (relayAddr !== '') listen.push(`${relayAddr}/p2p-circuit`)

  const services = {
    identify: identify({ runOnLimitedConnection: true }),
    identifyPush: identifyPush(),
    ping: ping()
  }
  if (opts['relay-server']) {
    services.relay = circuitRelayServer({
      reservations: { applyDefaultLimit: !opts['relay-unlimited'] }
    })
  }
  if (opts.holepunch) services.dcutr = dcutr()

  let node
  try {
    node = await createLibp2p({
      privateKey,
      nodeInfo: { userAgent: AGENT_VERSION },
      addresses: { listen },
      transports: [tcp(), circuitRelayTransport()],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      services
    })
  } catch (err) {
    log(`starting node: ${oneLine(err)}`)
    return EXIT_FAILED
  }

  const handlerOpts = { runOnLimitedConnection: true, maxInboundStreams: MAX_STREAMS, maxOutboundStreams: MAX_STREAMS }
  await node.handle(ECHO_PROTOCOL, handleEcho, handlerOpts)
  await node.handle(BENCH_PROTOCOL, handleBench, handlerOpts)
  node.addEventListener('connection:open', (evt) => {
    const c = evt.detail
    log(`connected ${c.remotePeer} ${c.remoteAddr} (${c.direction})`)
  })
  node.addEventListener('connection:close', (evt) => {
    log(`disconnected ${evt.detail.remotePeer} ${evt.detail.remoteAddr}`)
  })
  if (opts['relay-server']) log(`relay service on (unlimited=${opts['relay-unlimited']})`)

  const direct = node.getMultiaddrs().filter(a => !isCircuit(a)).map(a => a.toString())
  emit(`READY ${node.peerId} ${direct.join(' ')}`)

  const client = ['echo-client', 'ping-client', 'bench-client'].includes(opts.mode)
  const controller = new AbortController()
  const signal = controller.signal
  let timer
  if (client) timer = setTimeout(() => controller.abort(new Error(`timed out after ${opts.timeout}ms`)), opts.timeout)

  const stop = async (code) => {
    clearTimeout(timer)
    await withTimeout(node.stop(), 5000, 'stop').catch(err => log(oneLine(err)))
    return code
  }

  let stage = 'CONNECT'
  try {
    let conn
    if (opts.connect !== '') conn = await connect(node, opts.connect, signal)
    if (relayAddr !== '') {
      stage = 'RESERVE'
      const addrs = await withTimeout(waitForCircuitAddrs(node), Math.min(opts.timeout, 30_000), 'reservation')
      emit(`RESERVED ${addrs.map(a => a.toString()).join(' ')}`)
    }
    stage = { 'echo-client': 'ECHO', 'ping-client': 'PING', 'bench-client': 'BENCH' }[opts.mode]
    switch (opts.mode) {
      case 'echo-client':
        await runEcho(conn, BigInt(opts.bytes), signal)
        break
      case 'ping-client':
        await runPing(conn, opts.count, signal)
        break
      case 'bench-client':
        await runBench(conn, opts.streams, BigInt(opts.bytes), BigInt(opts.upload), signal)
        break
    }
  } catch (err) {
    const reason = signal.aborted ? signal.reason : err
    log(`${opts.mode}: ${oneLine(reason)}`)
    emit(`${stage} FAILED ${oneLine(reason)}`)
    return stop(EXIT_FAILED)
  }
  if (client) return stop(0)

  await new Promise(resolve => {
    process.once('SIGINT', resolve)
    process.once('SIGTERM', resolve)
  })
  log('shutting down')
  return stop(0)
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error('js-peer:', err)
    process.exit(EXIT_FAILED)
  }
)
