// The recordings view: the files in the recording directory, and a form that
// starts a recording. Shown only while the recording API answers.
import { api, apiText } from "../api";
import { $, button, el, message } from "../dom";
import { FlvFile, state } from "../state";
import { bytesText, durationText } from "../summary";
import { updateRecordButtons } from "./streams";
import { watch } from "./watching";

// The recording API exists only while the recording plugin runs; without
// it the path is an unknown dashboard file, answered with a redirect.
export async function refreshRecordings() {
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
  if (ok !== state.recordApi) {
    state.recordApi = ok;
    $("recordingsTab").hidden = !ok;
    updateRecordButtons();
    if (!ok && location.hash === "#recordings") location.hash = "#streams";
  }
  if (ok) showRecordings(list ?? [], err);
}

function fileRow(body: HTMLTableSectionElement, f: FlvFile) {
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
    state.fileAnswers.set(f.Path, t);
    if (answer.isConnected) message(t, answer);
    else void refreshRecordings();
  };
  message(state.fileAnswers.get(f.Path) ?? "", answer);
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
        if (t === "success") state.recordingNow.delete(streamPath);
        say(t);
        void refreshRecordings();
      },
      "stop",
    ),
    button(
      "delete",
      async () => {
        if (!window.confirm("Delete " + f.Path + "?")) return;
        say(await apiText("/api/record/flv/delete?streamPath=" + p));
        void refreshRecordings();
      },
      "delete",
    ),
    answer,
  );
}

function showRecordings(list: FlvFile[], err: string) {
  const body = $<HTMLTableSectionElement>("recordingRows");
  body.replaceChildren();
  if (err || !list.length) {
    const td = body.insertRow().insertCell();
    td.colSpan = 4;
    td.className = "empty";
    td.textContent = err ? "recording directory: " + err : "no recording";
    return;
  }
  for (const f of list.slice().sort((a, b) => (a.Path < b.Path ? -1 : 1))) fileRow(body, f);
}

$("recordForm").onsubmit = async (ev) => {
  ev.preventDefault();
  const path = $<HTMLInputElement>("recordPath").value.trim().replace(/^\/+/, "");
  if (!path) return;
  let q = "/api/record/flv?streamPath=" + encodeURIComponent(path);
  if ($<HTMLInputElement>("recordAppend").checked) q += "&append=1";
  const t = await apiText(q);
  if (t === "success") state.recordingNow.add(path);
  message(t, $("recordAnswer"));
  void refreshRecordings();
};
