// The log view: the live log with pause and a filter. The feed opens with the
// view, the first time it is shown.
import { Feed } from "../api";
import { $ } from "../dom";

const keep = 2000;

const log = {
  feed: null as Feed | null,
  lines: [] as string[],
  paused: false,
  pending: [] as string[],
  // Set when the feed (re)opens: the server sends its recent lines first, and
  // those already shown (a feed that reconnected to the same server) are
  // passed over until the first new one.
  catchingUp: false,
  add(line: string) {
    const text = line.endsWith("\n") ? line.slice(0, -1) : line;
    if (this.catchingUp) {
      if (this.lines.includes(text) || this.pending.includes(text)) return;
      this.catchingUp = false;
    }
    if (this.paused) {
      this.pending.push(text);
      return;
    }
    this.lines.push(text);
    if (this.lines.length > keep) this.lines.splice(0, this.lines.length - keep);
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

export function openLog() {
  if (log.feed) return;
  log.feed = new Feed("/api/logs", {
    message: (line) => log.add(line),
    state: (open) => {
      $("logState").textContent = open ? "following" : "reconnecting…";
      if (!open) log.catchingUp = true;
    },
  });
}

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
