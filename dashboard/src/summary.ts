// The server summary's JSON form and what the page derives from it.

export interface SPSInfo {
  ProfileIdc: number;
  LevelIdc: number;
  Width: number;
  Height: number;
}
export interface Subscriber {
  ID: string;
  TotalDrop: number;
  TotalPacket: number;
  Type: string;
  BufferLength: number;
  SubscribeTime: string;
  // Payload bytes queued to the player (newer servers).
  TotalBytes?: number;
}
export interface Room {
  StreamPath: string;
  StartTime: string;
  SubscriberInfo: Subscriber[] | null;
  Type: string;
  // ByteCount: the payload bytes the track has taken in, headers included.
  // Codec: the track's FourCC ("hvc1", "av01", "Opus", ...), empty for classic codec ids without one.
  VideoInfo: { PacketCount: number; CodecID: number; SPSInfo: SPSInfo; ByteCount: number; Codec?: string };
  AudioInfo: {
    PacketCount: number;
    SoundFormat: number;
    SoundRate: number;
    SoundSize: number;
    SoundType: number;
    ByteCount: number;
    Codec?: string;
  };
}
export interface Usage {
  Total: number;
  Free: number;
  Used: number;
  Usage: number;
}
export interface NetWork {
  Name: string;
  Receive: number;
  Sent: number;
  ReceiveSpeed: number;
  SentSpeed: number;
}
// The server process's own share of the machine (newer servers).
export interface ProcessUse {
  CPUUsage: number; // percent of all the machine's CPU time, as CPUUsage
  Memory: number; // resident, MiB
  MemoryUsage: number; // percent of the machine's memory
}
export interface Summary {
  Address: string;
  Memory: Usage;
  CPUUsage: number;
  HardDisk: Usage;
  NetWork: NetWork[] | null;
  Rooms: Room[] | null;
  Children: Record<string, Summary> | null;
  Process?: ProcessUse;
}

// A summary that carries a collection. The first event a new watcher gets may
// come before any collection ran (all zero, Rooms null): it says nothing
// about the streams yet.
export function collected(s: Summary): boolean {
  return s.Rooms !== null;
}

const videoCodecs: Record<number, string> = {
  2: "H.263",
  3: "Screen video",
  4: "VP6",
  5: "VP6 alpha",
  6: "Screen video 2",
  7: "H.264",
  12: "H.265",
};
const soundFormats: Record<number, string> = {
  0: "PCM",
  1: "ADPCM",
  2: "MP3",
  3: "PCM LE",
  4: "Nellymoser 16k",
  5: "Nellymoser 8k",
  6: "Nellymoser",
  7: "G.711 A-law",
  8: "G.711 mu-law",
  10: "AAC",
  11: "Speex",
  14: "MP3 8k",
};
const profiles: Record<number, string> = {
  66: "Baseline",
  77: "Main",
  88: "Extended",
  100: "High",
  110: "High 10",
  122: "High 4:2:2",
  244: "High 4:4:4",
  1: "Main",
  2: "Main 10",
};

const fourCCs: Record<string, string> = {
  avc1: "H.264",
  hvc1: "H.265",
  av01: "AV1",
  vp09: "VP9",
  vp08: "VP8",
  Opus: "Opus",
  fLaC: "FLAC",
  "ac-3": "AC-3",
  "ec-3": "E-AC-3",
  mp4a: "AAC",
  ".mp3": "MP3",
};

export function videoText(v: Room["VideoInfo"] | undefined): string {
  if (!v || (!v.PacketCount && !v.CodecID && !v.Codec)) return "-";
  if (v.Codec) return fourCCs[v.Codec] || v.Codec;
  return videoCodecs[v.CodecID] || "codec " + v.CodecID;
}

export function pictureText(v: Room["VideoInfo"] | undefined): string {
  const s = v?.SPSInfo;
  if (!s || !s.Width || !s.Height) return "-";
  return s.Width + "x" + s.Height;
}

export function profileText(v: Room["VideoInfo"] | undefined): string {
  const s = v?.SPSInfo;
  if (!s || !s.ProfileIdc) return "-";
  // AV1 and VP9 profiles are numbers of their own, not those of H.264 and H.265.
  if (v!.Codec === "av01" || v!.Codec === "vp09") return "profile " + s.ProfileIdc;
  const level = v!.CodecID === 12 ? (s.LevelIdc / 30).toFixed(1) : (s.LevelIdc / 10).toFixed(1);
  return (profiles[s.ProfileIdc] || "profile " + s.ProfileIdc) + " " + level;
}

function channelsText(n: number): string {
  return n === 1 ? "mono" : n === 2 ? "stereo" : n + " channels";
}

export function audioText(a: Room["AudioInfo"] | undefined): string {
  if (!a || (!a.PacketCount && !a.SoundRate)) return "-";
  // An enhanced header names its codec; the server reads rate and channels
  // only from some (Opus's), as from AAC's AudioSpecificConfig.
  if (a.SoundFormat === 9 && a.Codec) {
    const codec = fourCCs[a.Codec] || a.Codec;
    return a.SoundRate ? codec + " " + a.SoundRate + " Hz " + channelsText(a.SoundType) : codec;
  }
  const name = (soundFormats[a.SoundFormat] || "format " + a.SoundFormat) + " " + a.SoundRate + " Hz ";
  // For AAC the server reads the channel configuration from the
  // AudioSpecificConfig; other formats carry the FLV tag's size and stereo flag.
  return (
    name +
    (a.SoundFormat === 10
      ? channelsText(a.SoundType)
      : (a.SoundSize === 1 ? "16 bit " : "8 bit ") + channelsText(a.SoundType + 1))
  );
}

export function timeText(t: string): string {
  if (!t || t.startsWith("0001-")) return "-";
  const d = new Date(t);
  return isNaN(d.getTime()) ? t : d.toLocaleString();
}

export function bytesText(n: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? n.toFixed(0) : n.toFixed(1)) + " " + units[i];
}

// A byte count in at most four characters and a unit letter, for chart axes.
export function shortBytes(n: number): string {
  const units = ["", "K", "M", "G", "T"];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  const whole = i === 0 ? Number.isInteger(n) : n >= 100;
  return (whole ? n.toFixed(0) : n.toFixed(1)) + units[i];
}

export function bitrateText(bitsPerSecond: number): string {
  if (bitsPerSecond >= 1e6) return (bitsPerSecond / 1e6).toFixed(2) + " Mbit/s";
  return (bitsPerSecond / 1e3).toFixed(0) + " kbit/s";
}

export function durationText(ms: number): string {
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600),
    m = Math.floor((s % 3600) / 60),
    r = s % 60;
  return (h ? h + ":" + String(m).padStart(2, "0") : String(m)) + ":" + String(r).padStart(2, "0");
}

// The byte count of a stream, both tracks together.
function streamBytes(r: Room): number {
  return (r.VideoInfo?.ByteCount ?? 0) + (r.AudioInfo?.ByteCount ?? 0);
}

// Counts per second from successive summaries and the times they arrived,
// for each key (a stream, a player). The feed and the collection both run
// about once a second but not in step, so an event may repeat the previous
// collection: counts that did not move are taken as a new sample only once
// they have stood still for a while (a stalled stream), and the rates are
// averages over the last few seconds. A key seen once has no rate yet, nor has
// one whose counts went backwards (a new publisher counting from 0).
export class RateWindow {
  private samples = new Map<string, { count: number; bytes: number; at: number }[]>();
  static readonly window = 5000;
  static readonly still = 2500;

  // entries: [key, count, bytes] of every key there is now; the others are forgotten.
  add(entries: [string, number, number][], at: number) {
    const seen = new Set<string>();
    for (const [key, count, bytes] of entries) {
      seen.add(key);
      let list = this.samples.get(key);
      const last = list?.[list.length - 1];
      if (!list || !last || count < last.count || bytes < last.bytes) {
        // New, or counting again from 0.
        list = [{ count, bytes, at }];
        this.samples.set(key, list);
        continue;
      }
      if (count === last.count && bytes === last.bytes && at - last.at < RateWindow.still) continue;
      if (at <= last.at) {
        // Two events in one millisecond: one sample, with the later counts.
        last.count = count;
        last.bytes = bytes;
        continue;
      }
      list.push({ count, bytes, at });
      while (list.length > 2 && at - list[0].at > RateWindow.window) list.shift();
    }
    for (const k of [...this.samples.keys()]) if (!seen.has(k)) this.samples.delete(k);
  }

  // The span of the samples kept for a key, or none while it has one.
  private span(key: string) {
    const list = this.samples.get(key);
    if (!list || list.length < 2) return undefined;
    const first = list[0],
      last = list[list.length - 1];
    return { first, last, ms: last.at - first.at };
  }

  // Counts per second.
  perSecond(key: string): number | undefined {
    const s = this.span(key);
    return s && ((s.last.count - s.first.count) * 1000) / s.ms;
  }

  // Bits per second.
  bitrate(key: string): number | undefined {
    const s = this.span(key);
    return s && ((s.last.bytes - s.first.bytes) * 8000) / s.ms;
  }
}

// Video packets and bits per second (both tracks) of each stream.
export class Rates extends RateWindow {
  update(rooms: Room[], at: number) {
    this.add(
      rooms.map((r) => [r.StreamPath, r.VideoInfo?.PacketCount ?? 0, streamBytes(r)]),
      at,
    );
  }

  fps(path: string): number | undefined {
    return this.perSecond(path);
  }
}

// The key of a player among all the streams' players.
export function playerKey(streamPath: string, id: string): string {
  return streamPath + "\n" + id;
}

// Packets and bits per second of each player, from what was queued to it.
export class PlayerRates extends RateWindow {
  update(rooms: Room[], at: number) {
    const entries: [string, number, number][] = [];
    for (const r of rooms) {
      for (const p of r.SubscriberInfo ?? [])
        entries.push([playerKey(r.StreamPath, p.ID), p.TotalPacket, p.TotalBytes ?? 0]);
    }
    this.add(entries, at);
  }
}

// The stream paths that a recorder subscribes to.
export function recordedPaths(rooms: Room[]): Set<string> {
  const out = new Set<string>();
  for (const r of rooms) if (r.SubscriberInfo?.some((s) => s.Type === "FlvRecord")) out.add(r.StreamPath);
  return out;
}

// The names the edges of an origin are shown by. The origin files each
// edge's summary under the address its link comes from, whose port the
// edge's system chose: an edge is named by its host, the address in the
// origin's Peers, and only edges that share a host keep the port apart.
export function edgeNames(addresses: string[]): Map<string, string> {
  const host = (a: string) => {
    const v6 = /^\[([^\]]*)\]:\d+$/.exec(a);
    if (v6) return v6[1];
    const i = a.lastIndexOf(":");
    return i < 0 ? a : a.slice(0, i);
  };
  const count = new Map<string, number>();
  for (const a of addresses) count.set(host(a), (count.get(host(a)) ?? 0) + 1);
  return new Map(addresses.map((a) => [a, count.get(host(a))! > 1 ? a : host(a)]));
}
