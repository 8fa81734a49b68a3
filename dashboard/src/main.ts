import "./style.css";
import { api, apiText, Feed } from "./api";
import { Chart } from "./charts";
import {
  audioText,
  bitrateText,
  bytesText,
  collected,
  shortBytes,
  durationText,
  pictureText,
  profileText,
  Rates,
  Room,
  Summary,
  timeText,
  videoText,
} from "./summary";
import { Listeners, parseListeners, playUrls } from "./urls";
import { Watcher } from "./watch";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, text = "", cls = ""): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (text) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

function button(text: string, onclick: () => void, cls = ""): HTMLButtonElement {
  const b = el("button", text, cls);
  b.type = "button";
  b.onclick = onclick;
  return b;
}

// ---- views -----------------------------------------------------------------

const views = ["streams", "players", "server", "recordings", "log"];

function showView() {
  let name = location.hash.slice(1);
  if (!views.includes(name)) name = "streams";
  for (const v of views) $("view-" + v).hidden = v !== name;
  for (const a of document.querySelectorAll<HTMLAnchorElement>("#tabs a")) {
    a.classList.toggle("active", a.dataset.view === name);
  }
  if (name === "log") log.open();
  if (name === "recordings") void recordings.refresh();
}
window.addEventListener("hashchange", showView);

// ---- configuration: where players connect ------------------------------------

let listeners: Listeners = {};
async function loadConfig() {
  try {
    const r = await api("/api/config");
    if (r.ok) listeners = parseListeners(await r.text());
  } catch {
    window.setTimeout(loadConfig, 2000);
  }
}

function urlsBox(streamPath: string): HTMLElement {
  const box = el("div", "", "urls");
  const u = playUrls(listeners, streamPath, location.hostname);
  const rows: [string, string | undefined][] = [
    ["RTMP", u.rtmp],
    ["HTTP-FLV", u.flv],
    ["WebSocket-FLV", u.ws],
    ["HLS", u.hls],
  ];
  for (const [name, url] of rows) {
    if (!url) continue;
    const line = el("div", "", "url");
    line.dataset.kind = name;
    const input = el("input");
    input.readOnly = true;
    input.value = url;
    const copy = button("copy", () => {
      const done = () => {
        copy.textContent = "copied";
        window.setTimeout(() => (copy.textContent = "copy"), 1500);
      };
      // The clipboard API exists only in secure contexts (https, localhost).
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(url).then(done, () => {
          input.select();
          document.execCommand("copy");
          done();
        });
      } else {
        input.select();
        document.execCommand("copy");
        done();
      }
    });
    line.append(el("span", name, "urlName"), input, copy);
    box.appendChild(line);
  }
  if (!box.childElementCount) box.appendChild(el("span", "no player listener in the configuration", "empty"));
  return box;
}

// ---- watch ------------------------------------------------------------------

const watcher = new Watcher(
  $<HTMLVideoElement>("video"),
  {
    delay: $("delay"),
    bitrate: $("bitrate"),
    frames: $("frames"),
    error: $("watchError"),
  },
  () => streamRows.has(watching),
);
let watching = "";

function watch(streamPath: string) {
  watching = streamPath;
  $("watch").hidden = false;
  $("watchPath").textContent = streamPath;
  $("watchUrls").replaceChildren(urlsBox(streamPath));
  const proto = $<HTMLSelectElement>("watchProto");
  const u = playUrls(listeners, streamPath, location.hostname);
  const byProto: Record<string, string | undefined> = { ws: u.ws, http: u.flv, hls: u.hls };
  if (!byProto[proto.value]) proto.value = u.ws ? "ws" : u.flv ? "http" : u.hls ? "hls" : proto.value;
  const url = byProto[proto.value];
  if (!url) {
    $("watchError").textContent = "no HTTP-FLV, WebSocket-FLV or HLS listener is configured";
    return;
  }
  watcher.start(url, proto.value === "hls" ? "hls" : "flv");
}
$("watchProto").onchange = () => {
  if (watching) watch(watching);
};
$("watchClose").onclick = () => {
  watcher.stop();
  watching = "";
  $("watch").hidden = true;
};

// ---- streams ----------------------------------------------------------------

interface StreamRow {
  row: HTMLTableRowElement;
  cells: HTMLTableCellElement[];
  rec: HTMLButtonElement;
  urls: HTMLTableRowElement | null;
}
const streamRows = new Map<string, StreamRow>();
const rates = new Rates();
const recordingNow = new Set<string>();
let recordApi = false;

function message(text: string, where: HTMLElement) {
  where.textContent = text;
  where.title = text;
}

function streamRow(room: Room): StreamRow {
  const row = el("tr");
  row.dataset.stream = room.StreamPath;
  const cells: HTMLTableCellElement[] = [];
  for (let i = 0; i < 10; i++) cells.push(row.insertCell());
  const actions = row.insertCell();
  actions.className = "actions";
  const answer = el("span", "", "answer");
  const rec = button(
    "record",
    async () => {
      const p = encodeURIComponent(room.StreamPath);
      const stopping = recordingNow.has(room.StreamPath);
      const text = await apiText(
        stopping ? "/api/record/flv/stop?streamPath=" + p : "/api/record/flv?streamPath=" + p,
      );
      if (text === "success") {
        if (stopping) recordingNow.delete(room.StreamPath);
        else recordingNow.add(room.StreamPath);
      }
      message(text === "success" ? (stopping ? "recording stopped" : "recording") : text, answer);
      updateRecordButton(sr);
      void recordings.refresh();
    },
    "record",
  );
  const sr: StreamRow = { row, cells, rec, urls: null };
  const toggleUrls = () => {
    if (sr.urls) {
      sr.urls.remove();
      sr.urls = null;
      return;
    }
    sr.urls = el("tr", "", "urlRow");
    const td = sr.urls.insertCell();
    td.colSpan = 11;
    td.appendChild(urlsBox(room.StreamPath));
    row.after(sr.urls);
  };
  actions.append(
    button("watch", () => watch(room.StreamPath), "watch"),
    button("urls", toggleUrls, "urlsButton"),
    button(
      "stop",
      async () => message(await apiText("/api/stop?stream=" + encodeURIComponent(room.StreamPath)), answer),
      "stop",
    ),
    rec,
    answer,
  );
  updateRecordButton(sr);
  return sr;
}

function updateRecordButton(sr: StreamRow) {
  const path = sr.row.dataset.stream!;
  sr.rec.hidden = !recordApi;
  sr.rec.textContent = recordingNow.has(path) ? "stop recording" : "record";
}

function showStreams(rooms: Room[]) {
  const body = $("rooms");
  const sorted = rooms
    .slice()
    .sort((a, b) => (a.StreamPath < b.StreamPath ? -1 : a.StreamPath > b.StreamPath ? 1 : 0));
  const live = new Set(sorted.map((r) => r.StreamPath));
  for (const [path, sr] of streamRows) {
    if (!live.has(path)) {
      sr.row.remove();
      sr.urls?.remove();
      streamRows.delete(path);
      recordingNow.delete(path);
    }
  }
  body.querySelector(".emptyRow")?.remove();
  if (sorted.length === 0) {
    const row = el("tr", "", "emptyRow");
    const td = row.insertCell();
    td.colSpan = 11;
    td.className = "empty";
    td.textContent = "no stream";
    body.appendChild(row);
  }
  for (const room of sorted) {
    let sr = streamRows.get(room.StreamPath);
    if (!sr) {
      sr = streamRow(room);
      streamRows.set(room.StreamPath, sr);
    }
    const fps = rates.fps(room.StreamPath),
      bitrate = rates.bitrate(room.StreamPath);
    const values = [
      room.StreamPath,
      room.Type || "none yet",
      timeText(room.StartTime),
      videoText(room.VideoInfo),
      pictureText(room.VideoInfo),
      profileText(room.VideoInfo),
      fps === undefined ? "-" : fps.toFixed(1) + " fps",
      bitrate === undefined ? "-" : bitrateText(bitrate),
      audioText(room.AudioInfo),
      String(room.SubscriberInfo?.length ?? 0),
    ];
    values.forEach((v, i) => {
      if (sr!.cells[i].textContent !== v) sr!.cells[i].textContent = v;
    });
    updateRecordButton(sr);
    body.appendChild(sr.row); // keeps the sorted order
    if (sr.urls) sr.row.after(sr.urls);
  }
}

// ---- players ----------------------------------------------------------------

function showPlayers(rooms: Room[]) {
  const box = $("players");
  box.replaceChildren();
  const withPlayers = rooms.filter((r) => r.SubscriberInfo && r.SubscriberInfo.length);
  if (!withPlayers.length) {
    box.appendChild(el("p", "no player", "empty"));
    return;
  }
  for (const r of withPlayers.sort((a, b) => (a.StreamPath < b.StreamPath ? -1 : 1))) {
    box.appendChild(el("h2", r.StreamPath));
    const wrap = el("div", "", "scroll");
    const t = el("table", "", "players");
    t.dataset.stream = r.StreamPath;
    const head = t.createTHead().insertRow();
    for (const h of ["ID", "Type", "Since", "Packets", "Dropped", "Buffer"]) head.appendChild(el("th", h));
    const body = t.createTBody();
    for (const s of r.SubscriberInfo!) {
      const row = body.insertRow();
      for (const v of [
        s.ID,
        s.Type,
        timeText(s.SubscribeTime),
        String(s.TotalPacket),
        String(s.TotalDrop),
        String(s.BufferLength),
      ])
        row.insertCell().textContent = v;
    }
    wrap.appendChild(t);
    box.appendChild(wrap);
  }
}

// ---- server -----------------------------------------------------------------

const charts = $("charts");
let usage: Chart | null = null;
const netCharts = new Map<string, Chart>();

function showServer(s: Summary, at: number) {
  $("cpu").textContent = s.CPUUsage.toFixed(1) + " %";
  const m = s.Memory,
    d = s.HardDisk;
  $("mem").textContent = m.Used + " / " + m.Total + " MiB (" + m.Usage.toFixed(1) + " %)";
  $("disk").textContent = d.Used + " / " + d.Total + " GiB (" + d.Usage.toFixed(1) + " %)";
  const t = at / 1000;
  usage ??= new Chart(charts, "CPU, memory, disk", ["CPU", "memory", "disk"], (v) => v.toFixed(0) + " %");
  usage.push(t, [s.CPUUsage, m.Usage, d.Usage]);
  for (const n of s.NetWork ?? []) {
    let c = netCharts.get(n.Name);
    if (!c) {
      c = new Chart(
        charts,
        n.Name,
        ["receive", "send"],
        (v) => bytesText(v) + "/s",
        (v) => shortBytes(v) + "/s",
      );
      netCharts.set(n.Name, c);
    }
    // The speeds are bytes per collection, about one second.
    c.push(t, [n.ReceiveSpeed, n.SentSpeed]);
  }
  showChildren(s.Children);
}

function showChildren(children: Record<string, Summary> | null) {
  const box = $("children");
  box.replaceChildren();
  const keys = Object.keys(children ?? {}).sort();
  if (!keys.length) {
    box.appendChild(el("p", "none", "empty"));
    return;
  }
  for (const addr of keys) {
    const c = children![addr];
    const sec = el("div", "", "child");
    sec.dataset.address = addr;
    sec.appendChild(
      el("h3", addr + "  CPU " + c.CPUUsage.toFixed(1) + " %, memory " + c.Memory.Usage.toFixed(1) + " %"),
    );
    const rooms = c.Rooms ?? [];
    if (!rooms.length) sec.appendChild(el("p", "no stream", "empty"));
    else {
      const ul = el("ul");
      for (const r of rooms) {
        ul.appendChild(
          el(
            "li",
            r.StreamPath +
              " (" +
              (r.Type || "none yet") +
              ", " +
              pictureText(r.VideoInfo) +
              ", " +
              (r.SubscriberInfo?.length ?? 0) +
              " players)",
          ),
        );
      }
      sec.appendChild(ul);
    }
    box.appendChild(sec);
  }
}

// ---- summary feed -------------------------------------------------------------

const state = $("state");
let ready = false;

new Feed("/api/summary", {
  message(data) {
    const s = JSON.parse(data) as Summary;
    if (!collected(s)) return; // nothing measured yet: keep saying "connecting"
    const at = Date.now();
    ready = true;
    state.textContent = "live, updated " + new Date(at).toLocaleTimeString();
    state.className = "live";
    const rooms = s.Rooms ?? [];
    rates.update(rooms, at);
    showStreams(rooms);
    showPlayers(rooms);
    showServer(s, at);
  },
  state(open) {
    if (!open) {
      state.textContent = ready ? "disconnected, retrying…" : "connecting…";
      state.className = "";
    }
  },
});

// ---- recordings -----------------------------------------------------------------

interface FlvFile {
  Path: string;
  Size: number;
  Duration: number;
}

// The last answer shown for each file, kept across the list's refreshes.
const fileAnswers = new Map<string, string>();

const recordings = {
  // The recording API exists only while the recording plugin runs; without
  // it the path is an unknown dashboard file, answered with a redirect.
  async refresh() {
    let list: FlvFile[] | null = null,
      ok = false,
      err = "";
    try {
      const r = await api("/api/record/flv/list", { redirect: "manual" });
      if (r.status === 200) {
        const v = JSON.parse(await r.text());
        if (v === null || Array.isArray(v)) {
          list = v;
          ok = true;
        } else if (v && typeof v.err === "string") {
          ok = true;
          err = v.err;
        }
      }
    } catch {
      /* not JSON, or the server is away */
    }
    if (ok !== recordApi) {
      recordApi = ok;
      $("recordingsTab").hidden = !ok;
      for (const sr of streamRows.values()) updateRecordButton(sr);
      if (!ok && location.hash === "#recordings") location.hash = "#streams";
    }
    if (ok) this.show(list ?? [], err);
  },
  refreshSoon() {
    void this.refresh();
  },
  show(list: FlvFile[], err: string) {
    const body = $<HTMLTableSectionElement>("recordingRows");
    body.replaceChildren();
    if (err || !list.length) {
      const td = body.insertRow().insertCell();
      td.colSpan = 4;
      td.className = "empty";
      td.textContent = err ? "recording directory: " + err : "no recording";
      return;
    }
    for (const f of list.slice().sort((a, b) => (a.Path < b.Path ? -1 : 1))) {
      const row = body.insertRow();
      row.dataset.file = f.Path;
      row.insertCell().textContent = f.Path;
      row.insertCell().textContent = bytesText(f.Size);
      row.insertCell().textContent = durationText(f.Duration);
      const streamPath = f.Path.replace(/\.flv$/, "");
      const actions = row.insertCell();
      actions.className = "actions";
      const answer = el("span", "", "answer");
      const say = (t: string) => {
        fileAnswers.set(f.Path, t);
        if (answer.isConnected) message(t, answer);
        else this.refreshSoon();
      };
      message(fileAnswers.get(f.Path) ?? "", answer);
      const p = encodeURIComponent(streamPath);
      actions.append(
        button(
          "play as live",
          () => {
            say("playing");
            // The request stays open until the replay has ended.
            apiText("/api/record/flv/play?streamPath=" + p).then(say, () => say(""));
            location.hash = "#streams";
            watch(streamPath); // the player opens once the replay is live
          },
          "play",
        ),
        button(
          "stop",
          async () => {
            const t = await apiText("/api/record/flv/stop?streamPath=" + p);
            if (t === "success") recordingNow.delete(streamPath);
            say(t);
            void this.refresh();
          },
          "stop",
        ),
        button(
          "delete",
          async () => {
            if (!window.confirm("Delete " + f.Path + "?")) return;
            say(await apiText("/api/record/flv/delete?streamPath=" + p));
            void this.refresh();
          },
          "delete",
        ),
        answer,
      );
    }
  },
};

$("recordForm").onsubmit = async (ev) => {
  ev.preventDefault();
  const path = $<HTMLInputElement>("recordPath").value.trim().replace(/^\/+/, "");
  if (!path) return;
  let q = "/api/record/flv?streamPath=" + encodeURIComponent(path);
  if ($<HTMLInputElement>("recordAppend").checked) q += "&append=1";
  const t = await apiText(q);
  if (t === "success") recordingNow.add(path);
  message(t, $("recordAnswer"));
  void recordings.refresh();
};

// ---- log --------------------------------------------------------------------------

const log = {
  feed: null as Feed | null,
  lines: [] as string[],
  paused: false,
  pending: [] as string[],
  open() {
    if (this.feed) return;
    this.feed = new Feed("/api/logs", {
      message: (line) => this.add(line),
      state: (open) => {
        $("logState").textContent = open ? "following" : "reconnecting…";
      },
    });
  },
  add(line: string) {
    const text = line.endsWith("\n") ? line.slice(0, -1) : line;
    if (this.paused) {
      this.pending.push(text);
      return;
    }
    this.lines.push(text);
    if (this.lines.length > 2000) this.lines.splice(0, this.lines.length - 2000);
    this.render();
  },
  render() {
    const filter = $<HTMLInputElement>("logFilter").value.toLowerCase();
    const pane = $("logs");
    const shown = filter ? this.lines.filter((l) => l.toLowerCase().includes(filter)) : this.lines;
    pane.textContent = shown.join("\n") + (shown.length ? "\n" : "");
    pane.scrollTop = pane.scrollHeight;
  },
};
$("logPause").onclick = () => {
  log.paused = !log.paused;
  $("logPause").textContent = log.paused ? "resume" : "pause";
  if (!log.paused) {
    const p = log.pending;
    log.pending = [];
    for (const l of p) log.add(l);
    log.render();
  }
};
$("logFilter").oninput = () => log.render();

// ---- start ------------------------------------------------------------------------

void loadConfig();
showView();
void recordings.refresh();
window.setInterval(() => void recordings.refresh(), 5000);
