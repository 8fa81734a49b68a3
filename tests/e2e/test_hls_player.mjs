// hls.js (from npm, in Debian's chromium driven by playwright-core) plays a
// low-latency HLS stream that ffmpeg publishes over RTMP: its currentTime
// grows and its latency behind live stays low; the dashboard names the HLS
// URL and its in-page player plays it with hls.js.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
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
const need = createRequire(path.join(root, "dashboard/package.json"));
const { chromium } = need("playwright-core");
const HLS_JS = need.resolve("hls.js/dist/hls.min.js");

const sleep = ms => new Promise(r => setTimeout(r, ms));
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

let server, publisher, browser, dir, hlsPort, rtmpPort, gwPort;
const running = [];

function run(cmd, args, opts = {}) {
  const p = spawn(cmd, args, { stdio: "ignore", ...opts });
  p.exited = new Promise(r => p.once("exit", r));
  running.push(p);
  return p;
}

async function waitPlaylist(url, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    try {
      const r = await fetch(url);
      if (r.status === 200) return;
    } catch { /* not listening yet */ }
    await sleep(200);
  }
  throw new Error(`${url} never answered 200`);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "halvec-hlsjs-"));
  hlsPort = await freePort(); rtmpPort = await freePort(); gwPort = await freePort();
  fs.writeFileSync(path.join(dir, "config.toml"), [
    "[Plugins.GateWay]", `ListenAddr = "127.0.0.1:${gwPort}"`,
    "[Plugins.RTMP]", `ListenAddr = "127.0.0.1:${rtmpPort}"`,
    "[Plugins.HLS]", `ListenAddr = "127.0.0.1:${hlsPort}"`, ""].join("\n"));
  server = run(BINARY, ["-c", "config.toml"], { cwd: dir });
  await sleep(300);
  // B-frames and a key frame every second, as an encoder for HLS sends them.
  publisher = run("ffmpeg", ["-hide_banner", "-loglevel", "error", "-re",
    "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
    "-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-ar", "44100", "-ac", "2", "-f", "flv", `rtmp://127.0.0.1:${rtmpPort}/live/test`]);
  await waitPlaylist(`http://127.0.0.1:${hlsPort}/live/test/index.m3u8`);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--autoplay-policy=no-user-gesture-required"] });
});

after(async () => {
  if (browser) await browser.close();
  for (const p of running) {
    if (p.exitCode === null && p.signalCode === null) { p.kill("SIGTERM"); await p.exited; }
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("hls.js in low-latency mode plays and keeps close to live", async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", e => errors.push(String(e)));
  await page.setContent('<video id="v" muted autoplay playsinline></video>');
  await page.addScriptTag({ path: HLS_JS });
  const url = `http://127.0.0.1:${hlsPort}/live/test/index.m3u8`;
  await page.evaluate(u => {
    const v = document.getElementById("v");
    window.fatal = [];
    // As the dashboard plays: low-latency mode, and a little faster while
    // behind the target, so that a late start catches up.
    const hls = new Hls({ lowLatencyMode: true, maxLiveSyncPlaybackRate: 1.5 });
    window.hls = hls;
    hls.on(Hls.Events.ERROR, (_e, d) => { if (d.fatal) window.fatal.push(d.type + " " + d.details); });
    hls.loadSource(u);
    hls.attachMedia(v);
    v.play().catch(() => {});
  }, url);
  const sample = () => page.evaluate(() => ({
    t: document.getElementById("v").currentTime,
    latency: window.hls.latency,
    fatal: window.fatal,
    lowLatency: window.hls.lowLatencyMode,
    partTarget: window.hls.levels?.[0]?.details?.partTarget ?? 0,
    target: window.hls.targetLatency,
  }));
  await sleep(4000);
  const first = await sample();
  const latencies = [];
  for (let i = 0; i < 20; i++) {
    await sleep(500);
    latencies.push((await sample()).latency);
  }
  const last = await sample();
  assert.deepEqual(last.fatal, []);
  assert.deepEqual(errors, []);
  assert.equal(last.lowLatency, true);
  assert.ok(last.partTarget > 0, "the playlist's parts were read");
  assert.ok(last.t - first.t > 8, `currentTime grew from ${first.t} to ${last.t}`);
  latencies.sort((a, b) => a - b);
  const median = latencies[latencies.length >> 1];
  console.log(`# hls.js latency behind live (its target ${last.target} s): median ${median.toFixed(3)} s, ` +
              `min ${latencies[0].toFixed(3)} s, max ${latencies[latencies.length - 1].toFixed(3)} s`);
  assert.ok(median < 3, `hls.js latency ${median} s`);
  await page.close();
});

test("the dashboard names the HLS URL and plays it", async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", e => errors.push(String(e)));
  await page.goto(`http://127.0.0.1:${gwPort}/`);
  const row = page.locator('#rooms tr[data-stream="live/test"]');
  await row.waitFor({ timeout: 15000 });
  await row.locator("button.urlsButton").click();
  const urls = await page.locator("tr.urlRow input").evaluateAll(es => es.map(e => e.value));
  assert.ok(urls.includes(`http://127.0.0.1:${hlsPort}/live/test/index.m3u8`), urls.join(" "));
  await row.locator("button.urlsButton").click();
  await row.locator("button.watch").click();
  await page.locator("#watchProto").selectOption("hls");
  const end = Date.now() + 15000;
  let first = null;
  while (Date.now() < end && !first) {
    first = await page.evaluate(() => {
      const v = document.getElementById("video");
      return v.currentTime > 0 ? v.currentTime : null;
    });
    if (!first) await sleep(200);
  }
  assert.ok(first, "the in-page player never started");
  await sleep(3000);
  const later = await page.evaluate(() => {
    const v = document.getElementById("video");
    return { t: v.currentTime, w: v.videoWidth, h: v.videoHeight };
  });
  assert.ok(later.t > first + 2, `currentTime ${first} -> ${later.t}`);
  assert.deepEqual([later.w, later.h], [1280, 720]);
  const delay = await page.locator("#delay").innerText();
  assert.ok(delay.endsWith(" s") && parseFloat(delay) < 5, `delay ${delay}`);
  assert.equal(await page.locator("#watchError").innerText(), "");
  assert.deepEqual(errors, []);
  await page.close();
});
