// A stream's play addresses, each with a button that copies it.
import { button, el } from "../dom";
import { state } from "../state";
import { playUrls } from "../urls";

function copyText(url: string, input: HTMLInputElement, done: () => void) {
  const byHand = () => {
    input.select();
    document.execCommand("copy");
    done();
  };
  // The clipboard API exists only in secure contexts (https, localhost).
  if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(url).then(done, byHand);
  else byHand();
}

export function urlBox(streamPath: string): HTMLElement {
  const box = el("div", "", "urls");
  const u = playUrls(state.listeners, streamPath, location.hostname);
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
    const copy = button("copy", () =>
      copyText(url, input, () => {
        copy.textContent = "copied";
        window.setTimeout(() => (copy.textContent = "copy"), 1500);
      }),
    );
    line.append(el("span", name, "urlName"), input, copy);
    box.appendChild(line);
  }
  if (!box.childElementCount) box.appendChild(el("span", "no player listener in the configuration", "empty"));
  return box;
}
