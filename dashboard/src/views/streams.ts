// The streams view: one row per room, with its codecs and rates and the
// buttons that watch, stop and record it.
import { apiText } from "../api";
import { $, button, el, message } from "../dom";
import { askedRecording, isRecording, state, hasFile, recordQuestion } from "../state";
import { audioText, bitrateText, pictureText, profileText, Room, timeText, videoText } from "../summary";
import { refreshRecordings } from "./recordings";
import { urlBox } from "./url_box";
import { watch } from "./watching";

interface StreamRow {
  row: HTMLTableRowElement;
  cells: HTMLTableCellElement[];
  rec: HTMLButtonElement;
  urls: HTMLTableRowElement | null;
}

const columns = 11;
const rows = new Map<string, StreamRow>();

function updateRecordButton(sr: StreamRow) {
  const path = sr.row.dataset.stream!;
  sr.rec.hidden = !state.recordApi;
  sr.rec.textContent = isRecording(path) ? "stop recording" : "record";
}

export function updateRecordButtons() {
  for (const sr of rows.values()) updateRecordButton(sr);
}

function streamRow(room: Room): StreamRow {
  const row = el("tr");
  row.dataset.stream = room.StreamPath;
  const cells: HTMLTableCellElement[] = [];
  for (let i = 0; i < columns - 1; i++) cells.push(row.insertCell());
  const actions = row.insertCell();
  actions.className = "actions";
  const answer = el("span", "", "answer");
  const rec = button(
    "record",
    async () => {
      const p = encodeURIComponent(room.StreamPath);
      const stopping = isRecording(room.StreamPath);
      if (!stopping && hasFile(room.StreamPath)) {
        if (!window.confirm(recordQuestion(room.StreamPath))) return;
      }
      const text = await apiText(
        stopping ? "/api/record/flv/stop?streamPath=" + p : "/api/record/flv?streamPath=" + p,
      );
      if (text === "success") askedRecording(room.StreamPath, !stopping);
      message(text === "success" ? (stopping ? "recording stopped" : "recording") : text, answer);
      updateRecordButton(sr);
      void refreshRecordings();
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
    td.colSpan = columns;
    td.appendChild(urlBox(room.StreamPath));
    row.after(sr.urls);
  };
  actions.append(
    button("watch", () => watch(room.StreamPath), "watch"),
    button("urls", toggleUrls, "urlsButton"),
    button(
      "stop",
      async () => {
        const players = room.SubscriberInfo?.length ?? 0;
        if (
          !window.confirm(
            "Stop " + room.StreamPath + "? Its publisher and " + players + " players are cut off.",
          )
        )
          return;
        message(await apiText("/api/stop?stream=" + encodeURIComponent(room.StreamPath)), answer);
      },
      "stop",
    ),
    rec,
    answer,
  );
  updateRecordButton(sr);
  return sr;
}

function byPath(a: Room, b: Room): number {
  return a.StreamPath < b.StreamPath ? -1 : a.StreamPath > b.StreamPath ? 1 : 0;
}

export function showStreams(rooms: Room[]) {
  const body = $("rooms");
  const sorted = rooms.slice().sort(byPath);
  const live = new Set(sorted.map((r) => r.StreamPath));
  for (const [path, sr] of rows) {
    if (!live.has(path)) {
      sr.row.remove();
      sr.urls?.remove();
      rows.delete(path);
    }
  }
  body.querySelector(".emptyRow")?.remove();
  if (sorted.length === 0) {
    const row = el("tr", "", "emptyRow");
    const td = row.insertCell();
    td.colSpan = columns;
    td.className = "empty";
    td.textContent = "no stream";
    body.appendChild(row);
  }
  for (const room of sorted) {
    let sr = rows.get(room.StreamPath);
    if (!sr) {
      sr = streamRow(room);
      rows.set(room.StreamPath, sr);
    }
    const fps = state.rates.fps(room.StreamPath),
      bitrate = state.rates.bitrate(room.StreamPath);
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
