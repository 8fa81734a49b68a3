// The in-page player under the streams table.
import { playerSign } from "../api";
import { $ } from "../dom";
import { isLive, state } from "../state";
import { playUrls, withSign } from "../urls";
import { Watcher } from "../watch";
import { urlBox } from "./url_box";

const player = new Watcher(
  $<HTMLVideoElement>("video"),
  {
    delay: $("delay"),
    bitrate: $("bitrate"),
    frames: $("frames"),
    error: $("watchError"),
  },
  () => isLive(state.watching),
);

export function watch(streamPath: string) {
  state.watching = streamPath;
  $("watch").hidden = false;
  $("watchPath").textContent = streamPath;
  $("watchUrls").replaceChildren(urlBox(streamPath));
  const proto = $<HTMLSelectElement>("watchProto");
  const u = playUrls(state.listeners, streamPath, location.hostname);
  const byProto: Record<string, string | undefined> = { ws: u.ws, http: u.flv, hls: u.hls };
  if (!byProto[proto.value]) proto.value = u.ws ? "ws" : u.flv ? "http" : u.hls ? "hls" : proto.value;
  const url = byProto[proto.value];
  if (!url) {
    $("watchError").textContent = "no HTTP-FLV, WebSocket-FLV or HLS listener is configured";
    return;
  }
  // With the sign check on, every (re)start gets a fresh sign from the server.
  player.start(async () => withSign(url, await playerSign()), proto.value === "hls" ? "hls" : "flv");
}

$("watchProto").onchange = () => {
  if (state.watching) watch(state.watching);
};
$("watchClose").onclick = () => {
  player.stop();
  state.watching = "";
  $("watch").hidden = true;
};
