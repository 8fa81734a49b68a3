// Play addresses of a stream, built from the listen addresses in the
// configuration and the host this page was loaded from.

export interface Listeners {
  rtmp?: string;
  hdl?: string;
  vistrel?: string;
  hls?: string;
}

// The ListenAddr of each player plugin in the configuration text. Only the
// plain `Key = "value"` lines the server reads are looked at.
export function parseListeners(toml: string): Listeners {
  const out: Listeners = {};
  let section = "";
  for (const raw of toml.split(/\r?\n/)) {
    const line = raw.replace(/^\s+/, "");
    const head = /^\[\s*([^\]]+?)\s*\]/.exec(line);
    if (head) {
      section = head[1];
      continue;
    }
    const kv = /^ListenAddr\s*=\s*("([^"]*)"|'([^']*)')/.exec(line);
    if (!kv) continue;
    const value = kv[2] ?? kv[3] ?? "";
    if (section === "Plugins.RTMP") out.rtmp = value;
    else if (section === "Plugins.HDL") out.hdl = value;
    else if (section === "Plugins.Vistrel") out.vistrel = value;
    else if (section === "Plugins.HLS") out.hls = value;
  }
  return out;
}

// host:port for a browser: a listener on every interface (no host, 0.0.0.0
// or ::) is reached at the page's own host.
export function reachable(listen: string, pageHost: string, defaultPort: number): string {
  let host = "",
    port = "";
  const v6 = /^\[([^\]]*)\]:(\d*)$/.exec(listen);
  if (v6) {
    host = v6[1];
    port = v6[2];
  } else {
    const i = listen.lastIndexOf(":");
    if (i < 0) host = listen;
    else {
      host = listen.slice(0, i);
      port = listen.slice(i + 1);
    }
  }
  if (host === "" || host === "0.0.0.0" || host === "::") host = pageHost;
  if (host.includes(":") && !host.startsWith("[")) host = "[" + host + "]";
  return host + ":" + (port || String(defaultPort));
}

export interface PlayUrls {
  rtmp?: string;
  flv?: string;
  ws?: string;
  hls?: string;
}

export function playUrls(l: Listeners, streamPath: string, pageHost: string): PlayUrls {
  const path = streamPath.split("/").map(encodeURIComponent).join("/");
  const out: PlayUrls = {};
  if (l.rtmp !== undefined) out.rtmp = "rtmp://" + reachable(l.rtmp, pageHost, 1935) + "/" + path;
  if (l.hdl !== undefined) out.flv = "http://" + reachable(l.hdl, pageHost, 80) + "/" + path + ".flv";
  if (l.vistrel !== undefined) out.ws = "ws://" + reachable(l.vistrel, pageHost, 80) + "/" + path + ".flv";
  if (l.hls !== undefined) out.hls = "http://" + reachable(l.hls, pageHost, 80) + "/" + path + "/index.m3u8";
  return out;
}
