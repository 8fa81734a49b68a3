// The recordings view: the files in the recording directory, and a form that
// starts a recording. Shown only while the recording API answers.
import { api, apiText, hasToken } from "../api";
import { $, button, el, message } from "../dom";
import { askedRecording, FlvFile, state, hasFile, recordQuestion } from "../state";
import { bytesText, durationText, timeText } from "../summary";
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
  if (ok) {
    state.files = list ?? [];
    showRecordings(state.files, err);
  }
}

// A link that saves the file. With a token the browser cannot send it on a
// link (and a token in the address would stay in its history): the file is
// fetched with the token and saved from memory.
function downloadLink(f: FlvFile): HTMLAnchorElement {
  const a = el("a", "download", "download");
  a.href = "/api/record/flv/download?path=" + encodeURIComponent(f.Path);
  a.download = f.Path.split("/").pop()!;
  a.onclick = async (ev) => {
    if (!hasToken()) return;
    ev.preventDefault();
    const r = await api(a.getAttribute("href")!);
    if (!r.ok) return;
    const url = URL.createObjectURL(await r.blob());
    const save = el("a");
    save.href = url;
    save.download = a.download;
    save.click();
    window.setTimeout(() => URL.revokeObjectURL(url), 10000);
  };
  return a;
}

function fileRow(body: HTMLTableSectionElement, f: FlvFile) {
  const row = body.insertRow();
  row.dataset.file = f.Path;
  row.insertCell().textContent = f.Path;
  row.insertCell().textContent = bytesText(f.Size);
  row.insertCell().textContent = durationText(f.Duration);
  row.insertCell().textContent = f.ModTime ? timeText(f.ModTime) : "-";
  // A segment names its file after its start; its stream is the directory.
  const filePath = f.Path.replace(/\.flv$/, "");
  const streamPath = f.StreamPath ?? filePath;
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
    downloadLink(f),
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
        if (t === "success") askedRecording(streamPath, false);
        say(t);
        void refreshRecordings();
      },
      "stop",
    ),
    button(
      "delete",
      async () => {
        if (!window.confirm("Delete " + f.Path + "?")) return;
        say(await apiText("/api/record/flv/delete?streamPath=" + encodeURIComponent(filePath)));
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
    td.colSpan = 5;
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
  const append = $<HTMLInputElement>("recordAppend").checked;
  if (!append && hasFile(path) && !window.confirm(recordQuestion(path))) return;
  let q = "/api/record/flv?streamPath=" + encodeURIComponent(path);
  if (append) q += "&append=1";
  const t = await apiText(q);
  if (t === "success") askedRecording(path, true);
  message(t, $("recordAnswer"));
  void refreshRecordings();
};
