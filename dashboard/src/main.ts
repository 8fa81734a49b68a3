// The dashboard: the tabs, the summary feed that fills the views, and the
// configuration that says where players connect.
import "./style.css";
import { api, Feed } from "./api";
import { $ } from "./dom";
import { state } from "./state";
import { collected, recordedPaths, Summary } from "./summary";
import { parseListeners, recordsInSegments } from "./urls";
import { openLog } from "./views/log";
import { showPlayers } from "./views/players";
import { refreshRecordings } from "./views/recordings";
import { showServer } from "./views/server";
import { showStreams } from "./views/streams";

const views = ["streams", "players", "server", "recordings", "log"];

function showView() {
  let name = location.hash.slice(1);
  if (!views.includes(name)) name = "streams";
  for (const v of views) $("view-" + v).hidden = v !== name;
  for (const a of document.querySelectorAll<HTMLAnchorElement>("#tabs a")) {
    a.classList.toggle("active", a.dataset.view === name);
  }
  if (name === "log") openLog();
  if (name === "recordings") void refreshRecordings();
}
window.addEventListener("hashchange", showView);

async function loadConfig() {
  try {
    const r = await api("/api/config");
    if (r.ok) {
      const toml = await r.text();
      state.listeners = parseListeners(toml);
      state.segments = recordsInSegments(toml);
    }
  } catch {
    window.setTimeout(loadConfig, 2000);
  }
}

const status = $("state");
let ready = false;

new Feed("/api/summary", {
  message(data) {
    const s = JSON.parse(data) as Summary;
    if (!collected(s)) return; // nothing measured yet: keep saying "connecting"
    const at = Date.now();
    ready = true;
    status.textContent = "live, updated " + new Date(at).toLocaleTimeString();
    status.className = "live";
    state.rooms = s.Rooms ?? [];
    state.rates.update(state.rooms, at);
    state.playerRates.update(state.rooms, at);
    state.recordingNow = recordedPaths(state.rooms);
    showStreams(state.rooms);
    showPlayers(state.rooms);
    showServer(s, at);
  },
  state(open) {
    if (!open) {
      status.textContent = ready ? "disconnected, retrying…" : "connecting…";
      status.className = "";
    }
  },
});

void loadConfig();
showView();
void refreshRecordings();
window.setInterval(() => void refreshRecordings(), 5000);
