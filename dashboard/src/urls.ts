// Play addresses of a stream, built from the listen addresses in the
// configuration and the host this page was loaded from.

type Player = "rtmp" | "hdl" | "vistrel" | "hls";

// secure names the listeners that speak TLS (both CertFile and KeyFile set);
// it is there only when one does.
export interface Listeners {
  rtmp?: string;
  hdl?: string;
  vistrel?: string;
  hls?: string;
  secure?: Partial<Record<Player, true>>;
}

const players: Record<string, Player> = {
  "Plugins.RTMP": "rtmp",
  "Plugins.HDL": "hdl",
  "Plugins.Vistrel": "vistrel",
  "Plugins.HLS": "hls",
};

// The ListenAddr of each player plugin in the configuration text, and whether
// it has a certificate. Only the plain `Key = "value"` lines the server reads
// are looked at.
export function parseListeners(toml: string): Listeners {
  const out: Listeners = {};
  const tlsFiles: Partial<Record<Player, Set<string>>> = {};
  let section = "";
  for (const raw of toml.split(/\r?\n/)) {
    const line = raw.replace(/^\s+/, "");
    const head = /^\[\s*([^\]]+?)\s*\]/.exec(line);
    if (head) {
      section = head[1];
      continue;
    }
    const kv = /^(ListenAddr|CertFile|KeyFile)\s*=\s*("([^"]*)"|'([^']*)')/.exec(line);
    const player = players[section];
    if (!kv || !player) continue;
    const value = kv[3] ?? kv[4] ?? "";
    if (kv[1] === "ListenAddr") out[player] = value;
    else if (value !== "") (tlsFiles[player] ??= new Set()).add(kv[1]);
  }
  for (const [player, files] of Object.entries(tlsFiles) as [Player, Set<string>][]) {
    if (files.size === 2) (out.secure ??= {})[player] = true;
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
  const tls = l.secure ?? {};
  // host:port of an HTTP listener, 443 by default when it has TLS
  const web = (listen: string, secure?: true) => reachable(listen, pageHost, secure ? 443 : 80);
  if (l.rtmp !== undefined) {
    out.rtmp = (tls.rtmp ? "rtmps://" : "rtmp://") + reachable(l.rtmp, pageHost, 1935) + "/" + path;
  }
  if (l.hdl !== undefined)
    out.flv = (tls.hdl ? "https://" : "http://") + web(l.hdl, tls.hdl) + "/" + path + ".flv";
  if (l.vistrel !== undefined) {
    out.ws = (tls.vistrel ? "wss://" : "ws://") + web(l.vistrel, tls.vistrel) + "/" + path + ".flv";
  }
  if (l.hls !== undefined) {
    out.hls = (tls.hls ? "https://" : "http://") + web(l.hls, tls.hls) + "/" + path + "/index.m3u8";
  }
  return out;
}

// url with the query parameter "sign" added; url itself when there is no sign.
export function withSign(url: string, sign: string): string {
  if (!sign) return url;
  return url + (url.includes("?") ? "&" : "?") + "sign=" + encodeURIComponent(sign);
}

// Whether the configuration has the recorder cut its recordings in segments
// (a non-empty SegmentDuration in Plugins.RecordFlv).
export function recordsInSegments(toml: string): boolean {
  let section = "";
  for (const raw of toml.split(/\r?\n/)) {
    const line = raw.replace(/^\s+/, "");
    const head = /^\[\s*([^\]]+?)\s*\]/.exec(line);
    if (head) {
      section = head[1];
      continue;
    }
    if (section !== "Plugins.RecordFlv") continue;
    const kv = /^SegmentDuration\s*=\s*("([^"]*)"|'([^']*)')/.exec(line);
    if (kv && (kv[2] ?? kv[3] ?? "") !== "") return true;
  }
  return false;
}
