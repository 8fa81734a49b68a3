// The server view: charts of the machine and the edges of a cluster origin.
import { Chart } from "../charts";
import { $, el } from "../dom";
import { bytesText, edgeNames, pictureText, shortBytes, Summary } from "../summary";

const charts = $("charts");
let usage: Chart | null = null;
const netCharts = new Map<string, Chart>();

export function showServer(s: Summary, at: number) {
  $("cpu").textContent = s.CPUUsage.toFixed(1) + " %";
  const m = s.Memory,
    d = s.HardDisk;
  $("mem").textContent = m.Used + " / " + m.Total + " MiB (" + m.Usage.toFixed(1) + " %)";
  $("disk").textContent = d.Used + " / " + d.Total + " GiB (" + d.Usage.toFixed(1) + " %)";
  const own = s.Process;
  $("own").textContent = own
    ? "CPU " +
      own.CPUUsage.toFixed(2) +
      " %, memory " +
      own.Memory +
      " MiB (" +
      own.MemoryUsage.toFixed(1) +
      " %)"
    : "-";
  const t = at / 1000;
  // halvec's own share beside the machine's, on the same scale: a part of all
  // the machine's CPU time and memory.
  usage ??= new Chart(
    charts,
    "CPU, memory, disk",
    ["CPU", "memory", "disk", "halvec CPU", "halvec memory"],
    (v) => v.toFixed(1) + " %",
    (v) => v.toFixed(0) + " %",
  );
  usage.push(t, [s.CPUUsage, m.Usage, d.Usage, own?.CPUUsage ?? 0, own?.MemoryUsage ?? 0]);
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
  const names = edgeNames(keys);
  for (const addr of keys) {
    const c = children![addr];
    const sec = el("div", "", "child");
    sec.dataset.address = addr;
    sec.title = "reports from " + addr;
    sec.appendChild(
      el(
        "h3",
        names.get(addr) + "  CPU " + c.CPUUsage.toFixed(1) + " %, memory " + c.Memory.Usage.toFixed(1) + " %",
      ),
    );
    const rooms = c.Rooms ?? [];
    if (!rooms.length) sec.appendChild(el("p", "no stream", "empty"));
    else {
      const ul = el("ul");
      for (const r of rooms) {
        const players = r.SubscriberInfo?.length ?? 0;
        ul.appendChild(
          el(
            "li",
            r.StreamPath +
              " (" +
              (r.Type || "none yet") +
              ", " +
              pictureText(r.VideoInfo) +
              ", " +
              players +
              " players)",
          ),
        );
      }
      sec.appendChild(ul);
    }
    box.appendChild(sec);
  }
}
