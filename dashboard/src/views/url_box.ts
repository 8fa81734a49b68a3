// A stream's play addresses, each with a button that copies it.
import { playerSign } from "../api";
import { button, el } from "../dom";
import { state } from "../state";
import { playUrls, withSign } from "../urls";

function copyText(input: HTMLInputElement, done: () => void) {
  const url = input.value;
  const byHand = () => {
    input.select();
    document.execCommand("copy");
    done();
  };
  // The clipboard API exists only in secure contexts (https, localhost).
  if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(url).then(done, byHand);
  else byHand();
}

// The addresses are shown at once; with the sign check on, a sign the server
// made for them follows, good for an hour from now.
export function urlBox(streamPath: string): HTMLElement {
  const box = el("div", "", "urls");
  const inputs: HTMLInputElement[] = [];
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
    inputs.push(input);
    const copy = button("copy", () =>
      copyText(input, () => {
        copy.textContent = "copied";
        window.setTimeout(() => (copy.textContent = "copy"), 1500);
      }),
    );
    line.append(el("span", name, "urlName"), input, copy);
    box.appendChild(line);
  }
  if (!box.childElementCount) {
    box.appendChild(el("span", "no player listener in the configuration", "empty"));
    return box;
  }
  void playerSign().then((sign) => {
    if (!sign) return;
    for (const input of inputs) input.value = withSign(input.value, sign);
    box.appendChild(el("span", "with a sign good for one hour", "empty signNote"));
  });
  return box;
}
