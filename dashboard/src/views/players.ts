// The players view: every subscriber of every stream.
import { $, el } from "../dom";
import { Room, timeText } from "../summary";

export function showPlayers(rooms: Room[]) {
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
