// The control page in headless Chromium against a real network on this
// machine: the reference coordinator, exits and a relay run by `emberlane
// up`, and the daemon started by `emberlane-app`, whose page URL Chromium
// opens. Run by run.sh inside a network namespace of its own; the destination
// web server, 203.0.113.2, sits in a second namespace behind a veth pair.
//
// usage: node page_test.mjs BIN_DIR ARTEFACT_DIR
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const [binDir, artefacts] = process.argv.slice(2);
fs.mkdirSync(artefacts, { recursive: true });
const work = fs.mkdtempSync(path.join(os.tmpdir(), "emberlane-page-"));
const children = [];
const WAIT = 90_000; // generous: the machine may be loaded
const CONTROL = "http://127.0.0.1:8765";
const DEST = "http://203.0.113.2:8080";

function log(msg) {
  console.log(`page_test: ${msg}`);
}

// Starts a program with its standard error in a log file.
function start(name, file, args, env = {}) {
  const logPath = path.join(work, `${name}.log`);
  const out = fs.openSync(logPath, "w");
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", out, out] });
  children.push({ name, child, logPath });
  return logPath;
}

async function waitFor(what, check, timeout = WAIT) {
  const until = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function waitForLog(logPath, text) {
  return waitFor(`"${text}" in ${path.basename(logPath)}`, () => {
    const content = fs.existsSync(logPath) ? fs.readFileSync(logPath, "utf8") : "";
    return content.includes(text) ? content : null;
  });
}

// A member with a HOME of its own.
function member(name) {
  const home = path.join(work, name);
  fs.mkdirSync(home, { recursive: true });
  const env = { HOME: home, XDG_CONFIG_HOME: "" };
  const run = (...args) => execFileSync(path.join(binDir, "emberlane"), args, { env: { ...process.env, ...env } }).toString();
  return { name, home, env, run };
}

let coordDb, token;

async function api(method, route, body) {
  const init = { method, headers: { Authorization: `Bearer ${token}` } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const r = await fetch(CONTROL + route, init);
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${route}: ${r.status} ${text}`);
  return JSON.parse(text);
}

function coordinator(sub, ...args) {
  return execFileSync(path.join(binDir, "emberlane-coordinator"), [sub, "-db", coordDb, ...args]).toString().trim();
}

// A label that is markup and script; it must show as text and never run.
const ODD_LABEL = "<img src=x onerror=__x=1><script>__x=2</script>";
// The label of a member who uses this node's exit once it shares.
const GUEST_LABEL = "<b onclick=__x=3>guest</b>";

async function setUpNetwork() {
  // The destination: a web server with a file large enough to show in the
  // traffic figures.
  const site = path.join(work, "site");
  fs.mkdirSync(site);
  fs.writeFileSync(path.join(site, "big.bin"), Buffer.alloc(3 * 1024 * 1024, 7));
  fs.writeFileSync(path.join(site, "index.html"), "reached through an emberlane exit\n");
  start("web", "ip", ["netns", "exec", process.env.DEST_NETNS, "python3", "-m", "http.server", "8080", "--bind", "203.0.113.2", "--directory", site]);

  coordDb = path.join(work, "coordinator.db");
  const coordLog = start("coordinator", path.join(binDir, "emberlane-coordinator"),
    ["serve", "-listen", "127.0.0.1:8080", "-db", coordDb, "-relay-port", "0"]);
  await waitForLog(coordLog, "listening on");
  const link = coordinator("invite", "-uses", "10");

  // Exits "home" and "odd" (whose label is markup), an exit that goes away,
  // a relay for two-hop paths, and a guest who starts later and uses this
  // node's exit.
  const members = {};
  for (const name of ["home", "odd", "gone", "relay", "guest"]) {
    const m = member(name);
    const u = new URL(link.replace("emberlane://join", "http://x/"));
    const joined = m.run("join", "-coord", u.searchParams.get("coord"), "-invite", u.searchParams.get("invite"));
    m.peerId = joined.trim().split(/\s+/)[4];
    m.vip = JSON.parse(fs.readFileSync(path.join(m.home, ".config/emberlane/state.json"), "utf8")).virtual_ip;
    members[name] = m;
    if (name === "guest") continue;
    const args = ["up"];
    if (name === "relay") {
      args.push("-relay");
    } else {
      m.run("consent", "--accept");
      args.push("-provide");
    }
    m.log = start(name, path.join(binDir, "emberlane"), args, m.env);
  }
  for (const m of Object.values(members)) if (m.log) await waitForLog(m.log, "running. Ctrl-C to stop.");

  coordinator("label", members.home.peerId, "home");
  coordinator("label", members.odd.peerId, ODD_LABEL);
  coordinator("label", members.guest.peerId, GUEST_LABEL);

  // "gone" stops, and its last announcement is made old enough to count
  // as offline, as it would after a while.
  const gone = children.find((c) => c.name === "gone");
  gone.child.kill("SIGKILL");
  execFileSync("python3", ["-c",
    "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=30); " +
    "c.execute('UPDATE members SET last_seen = 1 WHERE peer_id = ?', (sys.argv[2],)); c.commit()",
    coordDb, members.gone.peerId]);
  return { link, members };
}

// Starts the daemon the way the desktop does: emberlane-app, with a
// stand-in xdg-open that records the URL it is asked to open.
async function launch() {
  const home = path.join(work, "me");
  const fakeBin = path.join(work, "fake-bin");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(fakeBin, { recursive: true });
  const opened = path.join(work, "opened-url");
  fs.writeFileSync(path.join(fakeBin, "xdg-open"), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: "", PATH: `${fakeBin}:${process.env.PATH}` };
  execFileSync(path.join(binDir, "emberlane-app"), [], { env });
  const url = await waitFor("the page URL", () => fs.existsSync(opened) && fs.readFileSync(opened, "utf8"));
  const daemonPid = execFileSync("ss", ["-ltnpH", "sport = :8765"]).toString().match(/pid=(\d+)/)[1];
  children.push({ name: "daemon", child: { kill: (sig) => process.kill(Number(daemonPid), sig) }, logPath: null });
  return { url, home, run: member("me").run };
}

const shots = [];
async function shot(page, name) {
  const file = path.join(artefacts, `${String(shots.length + 1).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  shots.push(file);
}

const visible = (page, sel) => page.locator(sel).isVisible();
const text = (page, sel) => page.locator(sel).innerText();
const optionTexts = (page) => page.$$eval("#exit option", (os) => os.map((o) => [o.value, o.textContent]));

async function main() {
  const { link, members } = await setUpNetwork();
  log("network up");
  const me = await launch();
  token = new URL(me.url).searchParams.get("token");
  assert.equal(me.url, `${CONTROL}/?token=${token}`);
  assert.equal(token, fs.readFileSync(path.join(me.home, ".config/emberlane/control-token"), "utf8"));

  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 520, height: 760 },
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    let statusCalls = 0;
    page.on("request", (r) => { if (r.url().endsWith("/api/status")) statusCalls++; });

    // Without the token every call is refused: only the heading shows, and
    // still after several refreshes.
    await page.goto(`${CONTROL}/`);
    assert.equal(await page.title(), "Emberlane");
    await waitFor("three status refreshes", () => statusCalls >= 3, 30_000);
    assert.equal(await visible(page, "h1"), true);
    assert.equal(await visible(page, "#join"), false);
    assert.equal(await visible(page, "#panel"), false);
    await shot(page, "no-token");
    log("without token: heading only");

    // The page as the launcher opened it: the join card.
    await page.goto(me.url);
    await page.locator("#join").waitFor({ state: "visible", timeout: WAIT });
    assert.equal(await page.getAttribute("#invite", "placeholder"), "emberlane://join?coord=...&invite=...");
    await page.fill("#invite", "https://example.net/not-a-link");
    await page.click("#join-btn");
    await waitFor("the join error", async () => (await text(page, "#join-err")).includes("not an emberlane invite link"));
    await shot(page, "join-error");

    await page.fill("#invite", `  ${link}\n`);
    await page.click("#join-btn");
    await page.locator("#panel").waitFor({ state: "visible", timeout: WAIT });
    assert.equal(await visible(page, "#join"), false);
    const st = await api("GET", "/api/status");
    assert.match(st.virtual_ip, /^100\.(6[4-9]|[7-9]\d|1[01]\d|12[0-7])\.\d+\.\d+$/);
    await waitFor("the virtual IP", async () => (await text(page, "#vip")) === st.virtual_ip);
    assert.equal(await text(page, "#pill"), "disconnected");
    assert.equal(await visible(page, "#connect-btn"), true);
    assert.equal(await visible(page, "#disconnect-btn"), false);
    assert.equal(await visible(page, "#route-line"), false);
    assert.equal(await visible(page, "#traffic-line"), false);
    log(`joined as ${st.virtual_ip}`);

    // The exit list: its first refresh after the join fills it.
    const home = members.home, odd = members.odd, gone = members.gone, relay = members.relay;
    const oddLabel = ODD_LABEL;
    const options = await waitFor("the exits in the list", async () => {
      const o = await optionTexts(page);
      return o.length >= 4 && o.some(([v, t]) => v === home.peerId && /ms$/.test(t)) ? o : null;
    });
    const byValue = Object.fromEntries(options);
    assert.deepEqual(options[0], ["auto", "Auto (fastest healthy)"]);
    assert.match(byValue[home.peerId], new RegExp(`^● home \\(${home.vip.replace(/\./g, "\\.")}\\) \\d+ms$`));
    // A healthy exit whose measurement failed (a loaded machine) reads "up".
    assert.match(byValue[odd.peerId], /^● .* \(100\.[\d.]+\) (\d+ms|up)$/);
    assert.ok(byValue[odd.peerId].startsWith(`● ${oddLabel} (`), byValue[odd.peerId]);
    assert.equal(byValue[gone.peerId], `○ ${gone.peerId.slice(0, 12)} (${gone.vip}) offline`);
    assert.equal(byValue[relay.peerId], undefined, "a relay that is no exit is not listed");
    // The markup label stayed text: nothing of it became an element or ran.
    assert.equal(await page.evaluate(() => document.querySelectorAll("img, #exit script").length), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    await shot(page, "exits");
    fs.writeFileSync(path.join(artefacts, "exit-options.txt"), options.map(([v, t]) => `${v}\t${t}`).join("\n") + "\n");
    log("exit list as expected");

    // The byte format of the traffic line.
    const formatted = await page.evaluate(() =>
      [undefined, 0, 1023, 1024, 1536, 1048576, 1.5 * 1024 ** 3, 5 * 1024 ** 4, 1024 ** 5].map((n) => formatBytes(n)));
    assert.deepEqual(formatted, ["0 B", "0 B", "1023 B", "1.0 KB", "1.5 KB", "1.0 MB", "1.5 GB", "5.0 TB", "1024.0 TB"]);

    // A connect that fails shows its error; the list is left as chosen.
    await page.selectOption("#exit", gone.peerId);
    await page.click("#connect-btn");
    await waitFor("the connect error", async () => (await text(page, "#connect-err")).startsWith("Couldn't connect: "));
    assert.equal(await text(page, "#pill"), "disconnected");
    await shot(page, "connect-error");
    log(`failed connect: ${await text(page, "#connect-err")}`);

    // Connect directly to "home", then fetch through the SOCKS5 port.
    await page.selectOption("#exit", home.peerId);
    await page.selectOption("#hops", "1");
    await page.click("#connect-btn");
    await waitFor("connected", async () => (await text(page, "#pill")) === "connected");
    assert.equal(await text(page, "#connect-err"), "");
    assert.equal(await page.getAttribute("#pill", "class"), "pill on");
    assert.equal(await visible(page, "#connect-btn"), false);
    assert.equal(await visible(page, "#disconnect-btn"), true);
    await waitFor("the route line", async () => (await text(page, "#route-line")) === "Route: direct (peer-to-peer)");
    assert.equal(await visible(page, "#traffic-line"), true);
    const socks = (await api("GET", "/api/status")).socks_addr;
    assert.equal(await text(page, "#proxy"), socks);
    const got = execFileSync("curl", ["-sS", "--max-time", "60", "--socks5-hostname", socks, `${DEST}/big.bin`, "-o", "/dev/null",
      "-w", "%{size_download}"]).toString();
    assert.equal(got, String(3 * 1024 * 1024));
    await waitFor("the traffic line to count the download", async () =>
      /^Traffic: ↓ 3\.\d MB · ↑ \d+(\.\d)? (B|KB) · \d+ conns$/.test(await text(page, "#traffic-line")));
    await shot(page, "connected-direct");
    log(`direct: ${await text(page, "#traffic-line")}`);

    // Choosing another exit while connected reconnects to it at once. The
    // page has settled on a connection once it has copied it into the lists.
    const settled = (exit, hops) => waitFor(`the page to settle on ${exit}|${hops}`, async () =>
      (await page.evaluate(() => remembered)) === `${exit}|${hops}`);
    await settled(home.peerId, 1);
    await page.selectOption("#exit", odd.peerId);
    await waitFor("the reconnect to the other exit", async () => (await api("GET", "/api/status")).current_exit === odd.peerId);
    await settled(odd.peerId, 1);
    assert.equal(await text(page, "#pill"), "connected");
    await shot(page, "connected-markup-label");

    // Two hops: through the relay to "home".
    await page.selectOption("#exit", home.peerId);
    await settled(home.peerId, 1);
    await page.selectOption("#hops", "2");
    await waitFor("the two-hop route", async () => (await text(page, "#route-line")) === "Route: multi-hop (2 hops)");
    const body = execFileSync("curl", ["-sS", "--max-time", "60", "--socks5-hostname", socks, `${DEST}/`]).toString();
    assert.equal(body, "reached through an emberlane exit\n");
    await shot(page, "connected-two-hops");
    log("two hops through the relay");

    // An exit the list lacks (here a member that is no exit, chosen
    // through the API) appears as "(current)" and is selected.
    await page.locator("body").click({ position: { x: 2, y: 2 } });
    await api("POST", "/api/connect", { exit_peer_id: relay.peerId, hops: 1 });
    const current = `${relay.peerId.slice(0, 12)} (current)`;
    await waitFor("the current exit option", async () =>
      (await page.$eval("#exit", (s) => s.options[s.selectedIndex]?.textContent)) === current);
    assert.equal(await page.inputValue("#exit"), relay.peerId);
    assert.equal(await page.inputValue("#hops"), "1");
    await shot(page, "current-exit");

    // A list with the keyboard focus is left alone by refreshes; the other
    // one follows the active connection.
    await page.focus("#exit");
    await api("POST", "/api/connect", { exit_peer_id: home.peerId, hops: 2 });
    await waitFor("the hops list to follow", async () => (await page.inputValue("#hops")) === "2");
    const before = statusCalls;
    await waitFor("two more status refreshes", () => statusCalls >= before + 2, 30_000);
    assert.equal(await page.inputValue("#exit"), relay.peerId);
    log("focused list left alone");

    // Disconnect.
    await page.click("#disconnect-btn");
    await waitFor("disconnected", async () => (await text(page, "#pill")) === "disconnected");
    assert.equal(await page.getAttribute("#pill", "class"), "pill off");
    assert.equal(await visible(page, "#route-line"), false);
    assert.equal(await visible(page, "#traffic-line"), false);
    assert.equal(await visible(page, "#connect-btn"), true);
    assert.equal(await visible(page, "#disconnect-btn"), false);
    await shot(page, "disconnected");

    // Sharing: refused before consent, on after it.
    assert.equal(await text(page, "#share-btn"), "Turn on");
    await page.click("#share-btn");
    await page.locator("#consent-hint").waitFor({ state: "visible", timeout: WAIT });
    assert.equal(await text(page, "#consent-hint"), "Run 'emberlane consent --accept' first, then try again.");
    assert.equal(await text(page, "#share-btn"), "Turn on");
    await shot(page, "consent-hint");
    me.run("consent", "--accept");
    await page.click("#share-btn");
    await waitFor("sharing on", async () => (await text(page, "#share-btn")) === "Turn off");
    assert.equal(await visible(page, "#consent-hint"), false);
    assert.equal((await api("GET", "/api/status")).providing, true);
    await shot(page, "sharing-on");
    log("sharing after consent");

    // The guest downloads through this node's exit: the usage card lists it
    // with its label as text, plots the last hour, and shows the figures
    // of the API and of "emberlane usage".
    const guest = members.guest;
    const mePeer = coordinator("members").split("\n").map((l) => l.trim().split(/\s+/))
      .find((f) => f[1] === st.virtual_ip)[2];
    const guestSocks = "127.0.0.1:1091";
    guest.log = start("guest", path.join(binDir, "emberlane"), ["up", "-exit", mePeer, "-socks", guestSocks], guest.env);
    await waitForLog(guest.log, "SOCKS5 proxy on");
    await waitFor("a download through this node's exit", () => {
      try {
        return execFileSync("curl", ["-sS", "--max-time", "60", "--socks5-hostname", guestSocks, `${DEST}/big.bin`,
          "-o", "/dev/null", "-w", "%{size_download}"]).toString() === String(3 * 1024 * 1024);
      } catch {
        return false;
      }
    });
    await page.locator("#usage-card").waitFor({ state: "visible", timeout: WAIT });
    const usageRow = async () => (await page.$$eval("#usage-rows tr", (trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)))).find((r) => r[0] === GUEST_LABEL);
    const [row, expected] = await waitFor("the guest's row to show the API's figures", async () => {
      const u = await api("GET", "/api/usage");
      const m = u.members.find((x) => x.peer_id === guest.peerId);
      if (!m || m.active !== 0 || m.bytes_down < 3 * 1024 * 1024) return null;
      const want = await page.evaluate((m) => [m.label, m.virtual_ip, formatUsage(m.today_up + m.today_down),
        formatUsage(m.bytes_up + m.bytes_down), String(m.active)], m);
      const r = await usageRow();
      return r && JSON.stringify(r) === JSON.stringify(want) ? [r, want] : null;
    });
    assert.deepEqual(row, [GUEST_LABEL, guest.vip, "3.1 MB", "3.1 MB", "0"]);
    const cliLine = me.run("usage").split("\n").find((l) => l.includes(guest.vip));
    assert.ok(cliLine, "emberlane usage lists the guest");
    assert.ok(cliLine.startsWith(GUEST_LABEL), cliLine);
    for (const cell of expected.slice(1)) assert.ok(cliLine.includes(cell), `${cell} in: ${cliLine}`);
    // The label stayed text, and the plot has the download in it.
    assert.equal(await page.evaluate(() => document.querySelectorAll("#usage-card b, #usage-card script").length), 0);
    const blue = await page.evaluate(() => {
      const c = document.getElementById("usage-plot");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 80 && d[i + 3] > 0) n++;
      return n;
    });
    assert.ok(blue > 0, "the plot draws the traffic from the internet");
    await shot(page, "usage");
    log(`usage: ${row.join(" | ")}`);

    assert.deepEqual(pageErrors, []);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  } catch (e) {
    const page = context.pages()[0];
    if (page) {
      await shot(page, "failure").catch(() => {});
      const lines = await page.$$eval("#panel > *", (els) => els.map((el) => el.innerText)).catch(() => []);
      console.error(`page panel at the failure:\n  ${lines.join("\n  ")}`);
    }
    console.error(`daemon status: ${JSON.stringify(await api("GET", "/api/status").catch(String))}`);
    throw e;
  } finally {
    await context.close();
  }
}

let status = 0;
try {
  await main();
  log(`ok; screenshots in ${artefacts}`);
} catch (e) {
  status = 1;
  console.error(`FAIL: ${e.stack || e}`);
  for (const c of children) {
    if (c.logPath && fs.existsSync(c.logPath)) {
      console.error(`--- ${c.name} ---\n${fs.readFileSync(c.logPath, "utf8").split("\n").slice(-30).join("\n")}`);
    }
  }
} finally {
  for (const c of children) {
    try { c.child.kill("SIGKILL"); } catch { /* already gone */ }
  }
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);
