// The players view: every subscriber of every stream, with what it has been
// sent, at which rate, and a button that closes it.
import { apiText } from "../api";
import { $, button, el, message } from "../dom";
import { state } from "../state";
import { bitrateText, bytesText, playerKey, Room, Subscriber, timeText } from "../summary";

// A stream's HLS viewers share one segmenter and are listed for it: there is
// no player of their own to close.
function kickable(s: Subscriber): boolean {
  return s.Type !== "HLS";
}

function playerRow(body: HTMLTableSectionElement, streamPath: string, s: Subscriber) {
  const row = body.insertRow();
  row.dataset.id = s.ID;
  const rate = state.playerRates.bitrate(playerKey(streamPath, s.ID));
  for (const v of [
    s.ID,
    s.Type,
    timeText(s.SubscribeTime),
    String(s.TotalPacket),
    String(s.TotalDrop),
    String(s.BufferLength),
    s.TotalBytes === undefined ? "-" : bytesText(s.TotalBytes),
    rate === undefined ? "-" : bitrateText(rate),
  ])
    row.insertCell().textContent = v;
  const actions = row.insertCell();
  actions.className = "actions";
  if (!kickable(s)) return;
  const answer = el("span", "", "answer");
  const q = "?stream=" + encodeURIComponent(streamPath) + "&id=" + encodeURIComponent(s.ID);
  actions.append(
    button("kick", async () => message(await apiText("/api/kick" + q), answer), "kick"),
    answer,
  );
}

export function showPlayers(rooms: Room[]) {
  const box = $("players");
  // A kick's answer stays until the next summary, which no longer lists the player.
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
    for (const h of ["ID", "Type", "Since", "Packets", "Dropped", "Buffer", "Sent", "Bit rate", ""])
      head.appendChild(el("th", h));
    const body = t.createTBody();
    for (const s of r.SubscriberInfo!) playerRow(body, r.StreamPath, s);
    wrap.appendChild(t);
    box.appendChild(wrap);
  }
}
