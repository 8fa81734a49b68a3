// The dashboard in a real browser (Debian's chromium, driven by
// playwright-core) against the real binary and an ffmpeg publisher.
// Screenshots of every view go to $DASHBOARD_ARTIFACTS.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const BINARY = path.resolve(process.env.HALVEC_BINARY || path.join(root, "build/halvec"));
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.DASHBOARD_ARTIFACTS || path.join(root, "build/dashboard-screenshots");

if (!fs.existsSync(CHROMIUM)) {
  console.error(`chromium is missing (${CHROMIUM}): the dashboard tests need Debian's chromium; ` +
                "install it with scripts/setup (apt-get install chromium) or point CHROMIUM at a browser");
  process.exit(1);
}
let chromium;
try {
  ({ chromium } = createRequire(path.join(root, "dashboard/package.json"))("playwright-core"));
} catch {
  console.error("playwright-core is missing: run `npm ci` in dashboard/ (the build does it when npm is installed)");
  process.exit(1);
}
fs.mkdirSync(ARTIFACTS, { recursive: true });

const sleep = ms => new Promise(r => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function waitPort(port, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise(r => {
      const c = net.connect(port, "127.0.0.1", () => { c.destroy(); r(true); });
      c.on("error", () => r(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`nothing listens on ${port}`);
}

class Server {
  // extra: more settings of the gateway; cluster: the section of the cluster plugin;
  // tls: the gateway and the HTTP players speak TLS with a self-signed certificate;
  // more: further plugin sections.
  constructor(extra = "", cluster = null, tls = false, more = "") {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "halvec-dashboard-"));
    this.extra = extra;
    this.more = more;
    this.cluster = cluster;
    this.tls = "";
    if (tls) {
      const cert = path.join(this.dir, "cert.pem"), key = path.join(this.dir, "key.pem");
      execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"], { stdio: "ignore" });
      this.tls = `CertFile = "${cert}"\nKeyFile = "${key}"`;
    }
  }
  async init() {
    this.gw = await freePort(); this.rtmp = await freePort(); this.hdl = await freePort(); this.ws = await freePort();
    if (this.cluster === "origin") {
      this.bare = await freePort();
      this.cluster = `ListenAddr = "127.0.0.1:${this.bare}"`;
    }
    fs.writeFileSync(path.join(this.dir, "config.toml"), [
      ...(this.cluster ? ["[Plugins.Cluster]", this.cluster] : []),
      "[Plugins.GateWay]", `ListenAddr = "127.0.0.1:${this.gw}"`, this.extra, this.tls,
      "[Plugins.RTMP]", `ListenAddr = "127.0.0.1:${this.rtmp}"`,
      "[Plugins.HDL]", `ListenAddr = ":${this.hdl}"`, this.tls,
      "[Plugins.Vistrel]", `ListenAddr = ":${this.ws}"`, this.tls,
      "[Plugins.RecordFlv]", `Path = "${path.join(this.dir, "rec")}"`, this.more, ""].join("\n"));
    return this;
  }
  async start() {
    this.out = "";
    this.proc = spawn(BINARY, ["-c", "config.toml"], { cwd: this.dir, stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stdout.on("data", d => { this.out += d; });
    this.proc.stderr.on("data", d => { this.out += d; });
    try {
      for (const p of [this.gw, this.rtmp, this.hdl, this.ws, this.bare]) if (p) await waitPort(p);
    } catch (e) {
      throw new Error(`${e.message}; the server's log:\n${this.out}`);
    }
  }
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const gone = new Promise(r => this.proc.once("exit", r));
    this.proc.kill("SIGTERM");
    const t = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
    await gone;
    clearTimeout(t);
  }
  async waitLog(text, ms = 10000, from = 0) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (this.out.indexOf(text, from) >= 0) return;
      await sleep(20);
    }
    throw new Error(`log line "${text}" did not come; log:\n${this.out}`);
  }
  get url() { return `${this.tls ? "https" : "http"}://127.0.0.1:${this.gw}/`; }
}

// ffmpeg publishing 1280x720 H.264 + AAC 44.1 kHz stereo in real time, at
// the bit rate below.
const PUBLISHED_KBITS = 1000 + 128;
function publish(url) {
  const p = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
    "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "1000k",
    "-c:a", "aac", "-ar", "44100", "-ac", "2", "-b:a", "128k", "-f", "flv", url], { stdio: "ignore" });
  p.exited = new Promise(r => p.once("exit", r));
  return p;
}
async function stopProcess(p) {
  if (p && p.exitCode === null && p.signalCode === null) { p.kill("SIGTERM"); await p.exited; }
}

async function until(what, fn, ms = 10000, every = 100) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(every);
  }
  throw new Error(`${what}: not within ${ms} ms (last: ${JSON.stringify(last)})`);
}

let browser, server, edge, page, publisher;
const consoleErrors = [];
let expectNetworkErrors = false;

async function shot(name, p = page) {
  await p.screenshot({ path: path.join(ARTIFACTS, name + ".png"), fullPage: true });
}

// Each error is noted with the test that saw it.
let testName = "";
beforeEach(t => { testName = t.name; });

function watchConsole(p) {
  p.on("console", m => {
    if (m.type() !== "error") return;
    // While the server is down, or the stream being watched is gone, the
    // feeds' and the player's reconnect attempts fail, by design.
    if (expectNetworkErrors && /ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|Failed to load resource/.test(m.text())) return;
    consoleErrors.push(`${testName}: ${m.text()}`);
  });
  p.on("pageerror", e => consoleErrors.push(`${testName}: ${e.stack || e}`));
}

async function roomsText() {
  return page.locator("#rooms").innerText();
}
async function row(stream) {
  return page.locator(`#rooms tr[data-stream="${stream}"]`);
}

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true,
                                    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required"] });
  server = await new Server("", "origin").init();
  await server.start();
  // An edge of this server. The origin asks its known edges for reports when
  // its summary starts being watched, so the edge connects before any page.
  edge = await new Server("", `Master = "127.0.0.1:${server.bare}"`).init();
  await edge.start();
  await edge.waitLog("connect to master");
  await sleep(300);  // its first report, which makes it known
});

after(async () => {
  await stopProcess(publisher);
  await browser?.close();
  await edge?.stop();
  await server?.stop();
});

test("a live stream shows as connecting, never as absent, then with its codecs", async () => {
  publisher = publish(`rtmp://127.0.0.1:${server.rtmp}/live/test`);
  await server.waitLog("publish set :RTMP");
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  watchConsole(page);
  // Every text the streams table ever shows, from the first paint on.
  await page.addInitScript(() => {
    window.roomTexts = [];
    document.addEventListener("DOMContentLoaded", () => {
      const body = document.getElementById("rooms");
      window.roomTexts.push(body.innerText);
      new MutationObserver(() => window.roomTexts.push(body.innerText))
        .observe(body, { childList: true, subtree: true, characterData: true });
    });
  });
  await page.goto(server.url);
  const r = await row("live/test");
  await until("the stream's picture size", async () => (await r.innerText()).includes("1280x720"), 8000);
  const texts = await page.evaluate(() => window.roomTexts);
  assert.ok(texts[0].includes("connecting"), texts[0]);
  assert.ok(!texts.some(t => /no stream|no room/.test(t)), "a live stream was shown as absent: " + texts.join(" | "));
  assert.doesNotMatch(await roomsText(), /connecting/);
  const cells = await r.locator("td").allInnerTexts();
  assert.equal(cells[0], "live/test");
  assert.equal(cells[1], "RTMP");
  assert.equal(cells[3], "H.264");
  assert.equal(cells[4], "1280x720");
  assert.match(cells[5], /^(Baseline|Main|High|Constrained \w+) \d\.\d$/);
  assert.match(cells[8], /^AAC 44100 Hz stereo$/);
  // The frame rate needs two events: ffmpeg sends 25 frames a second.
  const fps = await until("the frame rate", async () => {
    const t = await r.locator("td").nth(6).innerText();
    return t.endsWith("fps") ? parseFloat(t) : 0;
  }, 6000);
  assert.ok(fps > 10 && fps < 40, `frame rate ${fps}`);
  // The bit rate comes with it. Events arrive about once a second but not in
  // step with the collections, so it is read once the page has averaged a few.
  assert.match(cells[7], /^(-|\d+ kbit\/s|\d+\.\d\d Mbit\/s)$/);
  await sleep(3000);
  const bitrate = await r.locator("td").nth(7).innerText();
  const m = /^(\d+) kbit\/s$|^(\d+\.\d\d) Mbit\/s$/.exec(bitrate);
  assert.ok(m, `bit rate "${bitrate}"`);
  const kbits = m[1] ? Number(m[1]) : Number(m[2]) * 1000;
  console.log(`bit rate on the page ${bitrate}, ffmpeg sends ${PUBLISHED_KBITS} kbit/s`);
  assert.ok(kbits > PUBLISHED_KBITS / 2 && kbits < PUBLISHED_KBITS * 2,
            `bit rate ${bitrate}, ffmpeg sends ${PUBLISHED_KBITS} kbit/s`);
  assert.match(await page.locator("#state").innerText(), /^live, updated/);
  await shot("streams");
});

test("play URLs of the three protocols", async () => {
  const r = await row("live/test");
  await r.locator("button.urlsButton").click();
  const urls = await page.locator("tr.urlRow input").evaluateAll(es => es.map(e => e.value));
  assert.deepEqual(urls, [`rtmp://127.0.0.1:${server.rtmp}/live/test`,
                          `http://127.0.0.1:${server.hdl}/live/test.flv`,
                          `ws://127.0.0.1:${server.ws}/live/test.flv`]);
  await r.locator("button.urlsButton").click();
  assert.equal(await page.locator("tr.urlRow").count(), 0);
});

async function assertPlays(proto, p = page) {
  await p.locator("#watchProto").selectOption(proto);
  const start = await until(`${proto}: first decoded frame`, () => p.evaluate(() => {
    const v = document.getElementById("video");
    const q = v.getVideoPlaybackQuality();
    return q.totalVideoFrames > 0 && v.currentTime > 0 ? { t: v.currentTime, f: q.totalVideoFrames } : null;
  }), 12000);
  await sleep(1500);
  const later = await p.evaluate(() => {
    const v = document.getElementById("video");
    return { t: v.currentTime, f: v.getVideoPlaybackQuality().totalVideoFrames, w: v.videoWidth, h: v.videoHeight };
  });
  assert.ok(later.t > start.t + 0.5, `${proto}: currentTime ${start.t} -> ${later.t}`);
  assert.ok(later.f > start.f + 10, `${proto}: frames ${start.f} -> ${later.f}`);
  assert.deepEqual([later.w, later.h], [1280, 720]);
  const delay = await until("the delay behind live", async () => {
    const t = await p.locator("#delay").innerText();
    return t.endsWith(" s") ? t : null;
  });
  assert.ok(parseFloat(delay) < 5, `delay ${delay}`);
  assert.equal(await p.locator("#watchError").innerText(), "");
}

test("the in-page player plays over WebSocket-FLV and HTTP-FLV", async () => {
  await (await row("live/test")).locator("button.watch").click();
  await assertPlays("ws");
  await until("the bit rate", async () => (await page.locator("#bitrate").innerText()).includes("bit/s"));
  await shot("watch");
  // Each player is a subscriber of its own type.
  await page.goto(server.url + "#players");
  await page.locator("#view-players").waitFor();
  await page.goto(server.url + "#streams");
  await (await row("live/test")).locator("button.watch").click();
  await assertPlays("http");
});

test("players view lists each subscriber", async () => {
  await page.locator('#tabs a[data-view="players"]').click();
  const table = page.locator('table.players[data-stream="live/test"]');
  // The page now plays over HTTP-FLV only: its WebSocket players are gone.
  const rows = await until("the HTTP-FLV player alone", async () => {
    if (!(await table.count())) return null;
    const types = await table.locator("tbody tr td:nth-child(2)").allInnerTexts();
    return types.length === 1 && types[0] === "FLV" ? types : null;
  }, 5000);
  const cells = await table.locator("tbody tr").first().locator("td").allInnerTexts();
  assert.equal(cells.length, 9);
  assert.ok(Number(cells[3]) > 0, "packets " + rows);
  assert.match(cells[6], /^\d+(\.\d)? (KiB|MiB)$/);
  // The player's bit rate is what it is sent: about what ffmpeg publishes.
  const rate = await until("the player's bit rate", async () => {
    const t = await table.locator("tbody tr").first().locator("td").nth(7).innerText();
    const m = /^(\d+) kbit\/s$|^(\d+\.\d\d) Mbit\/s$/.exec(t);
    return m && (m[1] ? Number(m[1]) : Number(m[2]) * 1000);
  }, 8000);
  assert.ok(rate > PUBLISHED_KBITS / 2 && rate < PUBLISHED_KBITS * 2, `player bit rate ${rate} kbit/s`);
  await shot("players");
});

test("kick closes one player, with a line in the log", async () => {
  const table = page.locator('table.players[data-stream="live/test"]');
  const rows = table.locator("tbody tr");
  const pages = await rows.evaluateAll(rs => rs.map(r => r.dataset.id));
  assert.equal(pages.length, 1);
  // A player of the test's own, besides the page's.
  const c = new AbortController();
  const res = await fetch(`http://127.0.0.1:${server.hdl}/live/test.flv`, { signal: c.signal });
  const ended = (async () => { try { for await (const _ of res.body) { /* read on */ } } catch { /* aborted */ } })();
  try {
    await until("two players", async () => (await rows.count()) === 2, 5000);
    const theirs = (await rows.evaluateAll(rs => rs.map(r => r.dataset.id))).find(id => id !== pages[0]);
    const from = server.out.length;
    await table.locator(`tbody tr[data-id="${theirs}"] button.kick`).click();
    await server.waitLog(`player ${theirs} of live/test closed from the management API`, 5000, from);
    await until("the kicked player's stream ended", () => Promise.race([ended.then(() => true), sleep(100).then(() => false)]), 5000);
    await until("one player left", async () => (await rows.count()) === 1, 5000);
    assert.equal(await rows.first().getAttribute("data-id"), pages[0]);
  } finally {
    c.abort();
  }
});

test("server view charts the machine", async () => {
  await page.locator('#tabs a[data-view="server"]').click();
  assert.match(await page.locator("#mem").innerText(), /^[1-9]\d* \/ [1-9]\d* MiB \(\d+\.\d %\)$/);
  assert.match(await page.locator("#disk").innerText(), /GiB/);
  // halvec's own share, from the summary (the process's /proc/self figures).
  assert.match(await page.locator("#own").innerText(), /^CPU \d+\.\d\d %, memory [1-9]\d* MiB \(\d+\.\d %\)$/);
  const legend = await page.locator('#charts .chart[data-title="CPU, memory, disk"] .u-legend').innerText();
  assert.match(legend, /halvec CPU/);
  assert.match(legend, /halvec memory/);
  const charts = await page.locator("#charts .chart").count();
  assert.ok(charts >= 2, `${charts} charts`);  // usage and at least the loopback interface
  assert.ok(await page.locator('#charts .chart[data-title="lo"]').count() === 1);
  // The edge reports, with no stream of its own yet.
  // Named by its host, the address the origin's Peers would list, not by the port its link comes from.
  await until("the edge", async () => /^127\.0\.0\.1 CPU [\d.]+ %, memory [1-9][\d.]* %\s+no stream$/.test(
    await page.locator("#children").innerText()), 5000);

  // The edge, pulling the stream for a player of its own, shows with its room.
  const player = new AbortController();
  try {
    const pulled = (async () => {
      const r = await fetch(`http://127.0.0.1:${edge.hdl}/live/test.flv`, { signal: player.signal });
      for await (const _ of r.body) { /* keep the edge's room alive */ }
    })().catch(() => {});
    const child = page.locator("#children .child");
    let seen = "";
    await until("the edge's room", async () => {
      seen = await page.locator("#children").innerText();
      return (await child.count()) === 1 && seen.includes("live/test (Receiver");
    }, 15000).catch(e => { throw new Error(`${e.message}: ${seen}; the edge's log:\n${edge.out}`); });
    assert.match(await child.getAttribute("data-address"), /^127\.0\.0\.1:\d+$/);
    await shot("server");
    player.abort();
    await pulled;
  } finally {
    player.abort();
  }
});

test("the log view opens with the server's recent lines", async () => {
  // A player writes its lines while no page follows the log.
  const player = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", `rtmp://127.0.0.1:${server.rtmp}/live/test`,
                                  "-t", "0.5", "-f", "null", "-"], { stdio: "ignore" });
  await new Promise(r => player.once("exit", r));
  // The log's lines (a few go to the console without date and time, past the log).
  const lines = server.out.trim().split("\n").filter(l => /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /.test(l)).slice(-5);
  assert.equal(lines.length, 5);
  const p = await browser.newPage();
  watchConsole(p);
  try {
    await p.goto(server.url + "#log");
    const logs = p.locator("#logs");
    await until("the recent lines", async () => {
      const shown = await logs.innerText();
      return lines.every(l => shown.includes(l));
    }, 3000);
    // Each once, in the server's order.
    const shown = (await logs.innerText()).split("\n");
    const at = lines.map(l => shown.indexOf(l));
    assert.deepEqual(at, [...at].sort((a, b) => a - b));
    for (const l of lines) assert.equal(shown.filter(x => x === l).length, 1, l);
  } finally {
    await p.close();
  }
});

test("log view follows the log, filters and pauses", async () => {
  await page.locator('#tabs a[data-view="log"]').click();
  await sleep(300);  // the feed is opened with the view
  // A new player writes log lines.
  const player = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", `rtmp://127.0.0.1:${server.rtmp}/live/test`,
                                  "-t", "1", "-f", "null", "-"], { stdio: "ignore" });
  player.exited = new Promise(r => player.once("exit", r));
  await player.exited;
  const logs = page.locator("#logs");
  await until("a line of the player", async () => (await logs.innerText()).includes("live/test"), 5000);
  assert.equal(await page.locator("#logState").innerText(), "following");
  await page.locator("#logFilter").fill("no such text in any line");
  assert.equal((await logs.innerText()).trim(), "");
  await page.locator("#logFilter").fill("");
  await page.locator("#logPause").click();
  const paused = await logs.innerText();
  const p2 = spawn("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", `rtmp://127.0.0.1:${server.rtmp}/live/test`,
                              "-t", "0.5", "-f", "null", "-"], { stdio: "ignore" });
  await new Promise(r => p2.once("exit", r));
  await sleep(300);
  assert.equal(await logs.innerText(), paused);
  await page.locator("#logPause").click();
  assert.ok((await logs.innerText()).length > paused.length, "lines held while paused did not come back");
  await shot("log");
});

async function recordApi() {
  const r = await fetch(server.url + "api/record/flv/list", { redirect: "manual" });
  if (r.status !== 200) return false;
  try { const v = JSON.parse(await r.text()); return v === null || Array.isArray(v) || typeof v?.err === "string"; }
  catch { return false; }
}

test("recordings: record, list, replay, delete", async t => {
  if (!(await recordApi())) {
    // Without the recording API the buttons stay hidden.
    await page.locator('#tabs a[data-view="streams"]').click();
    assert.equal(await page.locator("#recordingsTab").isHidden(), true);
    assert.equal(await (await row("live/test")).locator("button.record").isHidden(), true);
    t.skip("this build has no recording API");
    return;
  }
  await page.locator('#tabs a[data-view="streams"]').click();
  const rec = (await row("live/test")).locator("button.record");
  await until("the record button", () => rec.isVisible(), 7000);
  await rec.click();
  await until("recording", async () => (await rec.innerText()) === "stop recording");
  await sleep(3000);
  await rec.click();
  await until("stopped", async () => (await rec.innerText()) === "record");
  await page.locator('#tabs a[data-view="recordings"]').click();
  const file = page.locator('#recordingRows tr[data-file="live/test.flv"]');
  await until("the file in the list", () => file.count(), 5000);
  const cells = await file.locator("td").allInnerTexts();
  assert.match(cells[1], /KiB|MiB/);
  assert.match(cells[2], /^0:0[1-9]$/);
  // When the file last changed, in the browser's own form of a date.
  const changed = fs.statSync(path.join(server.dir, "rec/live/test.flv")).mtime;
  assert.equal(cells[3], await page.evaluate(ms => new Date(ms).toLocaleString(), changed.getTime()));
  // The download link gives the file's bytes.
  const [download] = await Promise.all([page.waitForEvent("download"), file.locator("a.download").click()]);
  assert.equal(download.suggestedFilename(), "test.flv");
  const saved = await download.path();
  assert.deepEqual(fs.readFileSync(saved), fs.readFileSync(path.join(server.dir, "rec/live/test.flv")));
  await shot("recordings");

  // Recording again would replace the file: the page asks first, and a no records nothing.
  await page.locator('#tabs a[data-view="streams"]').click();
  let asked = "", starts = 0;
  const countStarts = req => { if (req.url().includes("/api/record/flv?")) starts++; };
  page.on("request", countStarts);
  page.once("dialog", d => { asked = d.message(); void d.dismiss(); });
  await rec.click();
  await until("the question", async () => asked !== "", 3000);
  assert.match(asked, /live\/test\.flv exists/);
  await sleep(1500);
  page.off("request", countStarts);
  assert.equal(starts, 0);
  assert.equal(await rec.innerText(), "record");
  // A recording started elsewhere (another page, a tool) shows from the summary, and so does its end.
  const api = p => fetch(server.url + p).then(r => r.text());
  assert.equal(await api("api/record/flv?streamPath=live/test&append=1"), "success");
  await until("recording, from the server", async () => (await rec.innerText()) === "stop recording", 5000);
  await sleep(1000);
  assert.equal(await api("api/record/flv/stop?streamPath=live/test"), "success");
  await until("stopped, from the server", async () => (await rec.innerText()) === "record", 5000);
  await page.locator('#tabs a[data-view="recordings"]').click();
  // Replaying needs the path free: the live stream goes first. The player
  // still watching it asks for it again meanwhile and is told 404.
  expectNetworkErrors = true;
  await stopProcess(publisher);
  await until("the live stream gone", async () => !(await roomsText()).includes("live/test"), 8000);
  await page.locator('#tabs a[data-view="recordings"]').click();
  await file.locator("button.play").click();
  await until("the replay in the streams view", async () => (await roomsText()).includes("live/test"), 8000);
  await until("the replay on screen", () => page.evaluate(() => document.getElementById("video").currentTime > 0.5), 8000);
  expectNetworkErrors = false;
  await until("the replay's end", async () => (await file.locator(".answer").innerText()) === "EOF", 15000);
  await page.locator('#tabs a[data-view="recordings"]').click();
  page.once("dialog", d => d.accept());
  await file.locator("button.delete").click();
  await until("the file gone", async () => (await file.count()) === 0, 5000);
  assert.ok(!fs.existsSync(path.join(server.dir, "rec/live/test.flv")));
});

test("stop removes the stream; a new one appears within 2 s", async () => {
  await page.locator('#tabs a[data-view="streams"]').click();
  if (publisher.exitCode !== null || publisher.signalCode !== null) {
    const from = server.out.length;
    publisher = publish(`rtmp://127.0.0.1:${server.rtmp}/live/test`);
    await server.waitLog("publish set :RTMP", 10000, from);
  }
  const r = await row("live/test");
  await until("the stream", () => r.count(), 8000);
  // Until the new stream comes, the player of the stopped one is told 404.
  expectNetworkErrors = true;
  // The row may go with the next summary before its answer can be read, so
  // the answer is taken from the response itself.
  const answer = page.waitForResponse(res => res.url().includes("/api/stop"), { timeout: 10000 });
  // Stop asks first; a no sends nothing.
  let asked = "", stops = 0;
  const countStops = req => { if (req.url().includes("/api/stop")) stops++; };
  page.on("request", countStops);
  page.once("dialog", d => { asked = d.message(); void d.dismiss(); });
  await r.locator("button.stop").click();
  await until("the question", async () => asked !== "", 3000);
  assert.match(asked, /^Stop live\/test\?/);
  await sleep(500);
  page.off("request", countStops);
  assert.equal(stops, 0);
  page.once("dialog", d => d.accept());
  await r.locator("button.stop").click();
  assert.equal(await (await answer).text(), "success");
  await until("the row gone", async () => (await r.count()) === 0, 5000);
  await publisher.exited;
  assert.match(await roomsText(), /no stream/);

  const from = server.out.length;
  publisher = publish(`rtmp://127.0.0.1:${server.rtmp}/live/test`);
  await server.waitLog("publish set :RTMP", 10000, from);
  const t0 = Date.now();
  await until("the new stream with its picture", async () => (await roomsText()).includes("1280x720"), 2000, 20);
  console.log(`stream on the page ${Date.now() - t0} ms after the publish`);
  assert.match(await roomsText(), /AAC 44100 Hz stereo/);
  // The player that watched the stopped stream picks the new one up by itself.
  assert.equal(await page.locator("#watch").isVisible(), true);
  let seen = "";
  await until("the player on the new stream", async () => {
    const t1 = await page.evaluate(() => document.getElementById("video").currentTime);
    await sleep(500);
    const t2 = await page.evaluate(() => document.getElementById("video").currentTime);
    const error = await page.locator("#watchError").innerText();
    seen = `currentTime ${t1} -> ${t2}, "${error}"`;
    return t2 > t1 + 0.2 && error === "";
  }, 12000, 0).catch(e => { throw new Error(`${e.message}: ${seen}`); });
  expectNetworkErrors = false;
});

test("the feeds reconnect after a server restart", async () => {
  await page.locator('#tabs a[data-view="log"]').click();
  expectNetworkErrors = true;
  await stopProcess(publisher);
  await server.stop();
  await until("disconnected", async () => (await page.locator("#state").innerText()).startsWith("disconnected"), 5000);
  await server.start();
  const published = async () => (await page.locator("#logs").innerText()).split("publish set").length;
  const before = await published();
  await until("live again", async () => (await page.locator("#state").innerText()).startsWith("live"), 10000);
  expectNetworkErrors = false;
  const from = server.out.length;
  publisher = publish(`rtmp://127.0.0.1:${server.rtmp}/live/test`);
  await server.waitLog("publish set :RTMP", 10000, from);
  await until("the log feed's new lines", async () => (await published()) > before, 5000);
  assert.equal(await page.locator("#logState").innerText(), "following");
  await page.locator('#tabs a[data-view="streams"]').click();
  await until("the stream after the restart", async () => (await roomsText()).includes("1280x720"), 6000);
});

test("a phone-sized screen", async () => {
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  watchConsole(phone);
  await phone.goto(server.url);
  await until("the stream", async () => (await phone.locator("#rooms").innerText()).includes("live/test"), 8000);
  const [scroll, inner] = await phone.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scroll <= inner, `the page is ${scroll} px wide on a ${inner} px screen`);
  // A stream's name and its watch button are on the screen together, without scrolling.
  const r = phone.locator('#rooms tr[data-stream="live/test"]');
  for (const what of [r.locator("td").first(), r.locator("button.watch")]) {
    const box = await what.boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.y + box.height <= 844, JSON.stringify(box));
    assert.ok(await what.isVisible());
  }
  assert.equal(await r.locator("td").first().innerText(), "live/test");
  await r.locator("button.watch").click();
  await phone.locator("#watch").waitFor();
  for (const v of ["streams", "log"]) {
    await phone.locator(`#tabs a[data-view="${v}"]`).click();
    await shot("phone-" + v, phone);
  }
  await phone.close();
});

test("served over HTTPS, the page gives https and wss addresses and plays over both", async () => {
  const secure = await new Server("", null, true).init();
  await secure.start();
  const pub = publish(`rtmp://127.0.0.1:${secure.rtmp}/live/tls`);
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
  const p = await context.newPage();
  watchConsole(p);
  try {
    await secure.waitLog("publish set :RTMP");
    await p.goto(secure.url);
    const r = p.locator('#rooms tr[data-stream="live/tls"]');
    await until("the stream's picture size", async () => (await r.innerText()).includes("1280x720"), 10000);
    await r.locator("button.urlsButton").click();
    const urls = await p.locator("tr.urlRow input").evaluateAll(es => es.map(e => e.value));
    assert.deepEqual(urls, [`rtmp://127.0.0.1:${secure.rtmp}/live/tls`,
                            `https://127.0.0.1:${secure.hdl}/live/tls.flv`,
                            `wss://127.0.0.1:${secure.ws}/live/tls.flv`]);
    await r.locator("button.watch").click();
    await assertPlays("ws", p);
    await assertPlays("http", p);
    await shot("watch-https", p);
  } finally {
    await context.close();
    await stopProcess(pub);
    await secure.stop();
  }
});

test("with the sign check on, the page's players and the copied addresses carry a sign", async () => {
  const signed = await new Server("", null, false, '[Plugins.Auth]\nKey = "dashboard-key-16"').init();
  await signed.start();
  const pub = publish(`rtmp://127.0.0.1:${signed.rtmp}/live/signed`);
  const p = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  watchConsole(p);
  try {
    await signed.waitLog("publish set :RTMP");
    await p.goto(signed.url);
    const r = p.locator('#rooms tr[data-stream="live/signed"]');
    await until("the stream's picture size", async () => (await r.innerText()).includes("1280x720"), 10000);
    await r.locator("button.urlsButton").click();
    const box = p.locator("tr.urlRow");
    await box.locator(".signNote").waitFor();
    const urls = await box.locator("input").evaluateAll(es => es.map(e => e.value));
    assert.equal(urls.length, 3);
    for (const u of urls) assert.match(u, /\/live\/signed(\.flv)?\?sign=[0-9a-f]{96}$/);
    // The copied HTTP-FLV address plays; without its sign it is refused.
    const flv = urls.find(u => u.startsWith("http:"));
    for (const [url, want] of [[flv, 200], [flv.replace(/\?sign=.*/, ""), 403]]) {
      const c = new AbortController();
      const res = await fetch(url, { signal: c.signal });
      c.abort();
      assert.equal(res.status, want, url);
    }
    await r.locator("button.watch").click();
    await assertPlays("ws", p);
    await assertPlays("http", p);
    await shot("watch-signed", p);
    assert.ok(!signed.out.includes(urls[0].split("sign=")[1]), "a sign was logged");
  } finally {
    await p.close();
    await stopProcess(pub);
    await signed.stop();
  }
});

test("no console errors", () => {
  assert.deepEqual(consoleErrors, []);
});

test("with a token the page asks once and then follows the summary", async () => {
  const secured = await new Server('Token = "t0ken-of-this-test"').init();
  await secured.start();
  const p = await browser.newPage();
  try {
    // Counts each time the token form is shown.
    await p.addInitScript(() => {
      window.asked = 0;
      document.addEventListener("DOMContentLoaded", () => {
        const form = document.getElementById("tokenForm");
        new MutationObserver(() => { if (!form.hidden) window.asked++; }).observe(form, { attributes: true });
      });
    });
    await p.goto(secured.url);
    await p.locator("#tokenForm").waitFor({ state: "visible" });
    await p.locator("#tokenInput").fill("t0ken-of-this-test");
    await p.locator("#tokenForm button").click();
    await until("live", async () => (await p.locator("#state").innerText()).startsWith("live, updated"), 8000);
    assert.equal(await p.locator("#tokenForm").isVisible(), false);
    await p.locator('#tabs a[data-view="server"]').click();
    assert.match(await p.locator("#mem").innerText(), /^[1-9]\d* \/ [1-9]\d* MiB/);
    // Both feeds and the configuration needed the token; it was asked for once.
    assert.equal(await p.evaluate(() => window.asked), 1);
    assert.match(await p.locator("#rooms").innerText(), /no stream/);
    // Once the page has the token no request is refused, and a reload keeps it for the tab.
    const refused = [];
    p.on("response", res => { if (res.status() === 401) refused.push(res.url()); });
    await p.locator('#tabs a[data-view="log"]').click();
    await p.locator('#tabs a[data-view="recordings"]').click();
    await sleep(6000);  // the recording list refreshes every 5 s
    await p.reload();
    await until("live after the reload", async () => (await p.locator("#state").innerText()).startsWith("live, updated"), 8000);
    await p.locator('#tabs a[data-view="log"]').click();
    await until("the log", async () => (await p.locator("#logState").innerText()) === "following", 5000);
    assert.equal(await p.evaluate(() => window.asked), 0);
    assert.deepEqual(refused, []);
  } finally {
    await p.close();
    await secured.stop();
  }
});

